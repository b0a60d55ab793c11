/*
 * Turns a run folder into one video file per channel by copying the stored bytes into a container.
 * ExportRun reads the folder and hands the channels that have entries to ExportChannel, which
 * first gathers the frames with their times in memory and only then opens the output. Codec,
 * picture size and parameter sets must be on the stream before the header is written, so the
 * helpers for these run on the first frame. Frames follow, then the trailer. A channel that fails
 * loses its file, but the loop goes on to the next.
 */
#include "host/export.h"

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "host/run_folder.h"

namespace vacq {
namespace {

// Matroska counts in milliseconds.
constexpr AVRational kTimeBase{1, 1000};
constexpr double kFallbackFrameMs = 40.0;  // 25 per second, when the rate is unknown

std::string AvText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// manager has to stay the first member: libjpeg hands back a pointer to it, and the error handler
// casts that pointer to the whole struct to reach escape.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

// libjpeg does not expect error_exit to return, and its default ends the process. The jump lands
// in JpegSize, which then returns false.
extern "C" void OnExportJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
}

// Reads only the header, so no picture is decoded. On failure width and height keep the caller's
// values, since they are set after the last call that can jump.
bool JpegSize(const std::string& jpeg, int* width, int* height) {
    jpeg_decompress_struct decompressor{};
    JpegErrors errors{};
    decompressor.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = OnExportJpegError;
    // The jump target must be set before the first libjpeg call that can fail. The zeroed struct
    // lets the destroy call work even when creation itself failed.
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&decompressor);
        return false;
    }
    jpeg_create_decompress(&decompressor);
    jpeg_mem_src(&decompressor, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&decompressor, TRUE);
    *width = static_cast<int>(decompressor.image_width);
    *height = static_cast<int>(decompressor.image_height);
    jpeg_destroy_decompress(&decompressor);
    return true;
}

// The codec of a channel's groups by FFmpeg's name; AV_CODEC_ID_NONE when
// it cannot be told.
AVCodecID MotionCodec(const RunChannel& channel) {
    // Only the id is used, but the lookup succeeds only when the FFmpeg library in use has this
    // decoder built in.
    const AVCodec* codec = avcodec_find_decoder_by_name(channel.GroupCodec().c_str());
    return codec != nullptr ? codec->id : AV_CODEC_ID_NONE;
}

struct Frame {
    std::int64_t ms = 0;  // from the channel's first stamp
    bool key = false;
    std::string bytes;
};

// The codec's parameter sets out of the first frame, for a stream whose
// header the driver did not announce (H.264 and MPEG-4 carry them in band).
std::vector<std::uint8_t> ExtraDataFromFrame(const AVCodecParameters* parameters, const std::string& frame) {
    // The filter hands the parameter sets over as side data of the packet that comes out. An
    // unavailable filter, an unsupported codec or a frame without parameter sets gives an empty
    // result.
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    AVBSFContext* context = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &context) < 0) return {};
    std::unique_ptr<AVBSFContext, void (*)(AVBSFContext*)> owner(context, [](AVBSFContext* c) { av_bsf_free(&c); });
    std::vector<std::uint8_t> extra;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return {};
    if (avcodec_parameters_copy(context->par_in, parameters) >= 0 && av_bsf_init(context) >= 0 &&
        av_new_packet(packet, static_cast<int>(frame.size())) >= 0) {
        std::copy(frame.begin(), frame.end(), packet->data);
        // Sending moves the packet's data into the filter and leaves the packet blank, so the same
        // one can receive the result.
        if (av_bsf_send_packet(context, packet) >= 0 && av_bsf_receive_packet(context, packet) >= 0) {
            std::size_t size = 0;
            const std::uint8_t* data = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
            // The side data belongs to the packet, so it is copied before the packet is freed.
            if (data != nullptr) extra.assign(data, data + size);
        }
    }
    av_packet_free(&packet);
    return extra;
}

// The channel must have at least one entry, because the first stamp is read without a check;
// ExportRun skips empty channels. A false return can leave a partly written file, which ExportRun
// removes.
bool ExportChannel(const RunChannel& channel, const std::string& path, std::string* error) {
    const double ticks = channel.TicksPerSecond();
    const double rate = channel.Rate().hz;
    const double frameMs = rate > 0 ? 1000.0 / rate : kFallbackFrameMs;
    const std::int64_t first = channel.entries.front().timeStamp;
    // Stamps count in ticks. With 1,000,000 ticks per second, a stamp 40,000 ticks after the first
    // gives 40 ms.
    auto offsetMs = [&](std::int64_t stamp) {
        return static_cast<std::int64_t>(std::llround(static_cast<double>(stamp - first) / ticks * 1000.0));
    };

    // Every frame with its time; a frame inside a group follows the group's
    // stamp at the channel's rate, never reaching the next group's.
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < channel.entries.size(); ++i) {
        const RunEntry& entry = channel.entries[i];
        std::string bytes;
        // A file that cannot be read is left out and the export goes on. Times still count from
        // the first entry, so a missing file leaves a gap instead of shifting later frames.
        if (!ReadWholeFile(channel.folder + "/" + entry.file, &bytes)) continue;
        const std::int64_t start = offsetMs(entry.timeStamp);
        if (!channel.motion) {
            frames.push_back({start, true, std::move(bytes)});
            continue;
        }
        std::vector<std::string> parts;
        if (!SplitGroup(bytes, &parts)) continue;
        // The limit is the next entry's stamp, whether or not its file can be read. The last group
        // has no limit, which INT64_MAX marks.
        const std::int64_t next = i + 1 < channel.entries.size() ? offsetMs(channel.entries[i + 1].timeStamp)
                                                                  : INT64_MAX;
        for (std::size_t f = 0; f < parts.size(); ++f) {
            std::int64_t ms = start + static_cast<std::int64_t>(std::llround(frameMs * static_cast<double>(f)));
            if (next != INT64_MAX && parts.size() > 1 && ms >= next) {
                // Squeezed in evenly before the next group.
                ms = start + (next - start) * static_cast<std::int64_t>(f) / static_cast<std::int64_t>(parts.size());
            }
            // The first picture of a group is marked as the key frame, the place where a player
            // can start decoding after a seek. Single pictures are all key frames.
            frames.push_back({ms, f == 0, std::move(parts[f])});
        }
    }
    // Matroska needs rising times: equal stamps move up by a millisecond.
    for (std::size_t i = 1; i < frames.size(); ++i) frames[i].ms = std::max(frames[i].ms, frames[i - 1].ms + 1);
    // Checked before the output is opened, so no file is made for nothing; the code below also
    // relies on a first frame.
    if (frames.empty()) {
        *error = "no frame of " + channel.dirName + " can be read";
        return false;
    }

    AVFormatContext* output = nullptr;
    int result = avformat_alloc_output_context2(&output, nullptr, "matroska", path.c_str());
    if (result < 0 || output == nullptr) {
        *error = "cannot make " + path + ": " + AvText(result);
        return false;
    }
    // Closes the file and frees the context on each return below. The file handle goes first
    // because it is reached through the context; it is null until avio_open succeeds.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(output, [](AVFormatContext* c) {
        if (c->pb != nullptr) avio_closep(&c->pb);
        avformat_free_context(c);
    });
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr) {
        *error = "cannot make a stream in " + path;
        return false;
    }
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = channel.motion ? MotionCodec(channel) : AV_CODEC_ID_MJPEG;
    if (parameters->codec_id == AV_CODEC_ID_NONE) {
        *error = "the codec of the groups of " + channel.dirName + " cannot be told";
        return false;
    }
    int width = static_cast<int>(channel.Number("width"));
    int height = static_cast<int>(channel.Number("height"));
    // Tests the codec and not channel.motion, so groups of JPEG pictures take this way too. The
    // first picture's own header wins over the recorded numbers, which remain when it cannot be
    // read.
    if (parameters->codec_id == AV_CODEC_ID_MJPEG) {
        int jpegWidth = 0, jpegHeight = 0;
        if (JpegSize(frames.front().bytes, &jpegWidth, &jpegHeight)) {
            width = jpegWidth;
            height = jpegHeight;
        }
    }
    parameters->width = width;
    parameters->height = height;
    std::vector<std::uint8_t> extra = channel.ExtraData();
    // The filter copies these parameters, so codec_id must be set by now. Extra data recorded with
    // the channel is preferred.
    if (extra.empty() && parameters->codec_id != AV_CODEC_ID_MJPEG) extra = ExtraDataFromFrame(parameters, frames.front().bytes);
    if (!extra.empty()) {
        // FFmpeg frees this buffer with the stream, so it must come from FFmpeg's allocator. The
        // zeroed padding is for readers that run past the end and is not counted in
        // extradata_size.
        parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (parameters->extradata == nullptr) {
            *error = "out of memory";
            return false;
        }
        std::copy(extra.begin(), extra.end(), parameters->extradata);
        parameters->extradata_size = static_cast<int>(extra.size());
    }
    stream->time_base = kTimeBase;
    // The rate becomes a fraction with both terms at most 1000: 12.5 gives 25/2. An unknown rate
    // is left unset.
    if (rate > 0) stream->avg_frame_rate = av_d2q(rate, 1000);
    av_dict_set(&stream->metadata, "title", channel.name.c_str(), 0);

    if ((result = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        *error = "cannot write " + path + ": " + AvText(result);
        return false;
    }
    if ((result = avformat_write_header(output, nullptr)) < 0) {
        *error = "cannot write " + path + ": " + AvText(result);
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        *error = "out of memory";
        return false;
    }
    // result still holds the header's success here; the first failed packet ends the loop and its
    // code is reported below.
    for (std::size_t i = 0; i < frames.size() && result >= 0; ++i) {
        const Frame& frame = frames[i];
        if ((result = av_new_packet(packet, static_cast<int>(frame.bytes.size()))) < 0) break;
        std::copy(frame.bytes.begin(), frame.bytes.end(), packet->data);
        // A frame lasts until the next one starts. At 25 per second, frames at 0, 40 and 1000 ms
        // last 40, 960 and 40 ms, so the picture before a gap stands through it.
        const std::int64_t duration = i + 1 < frames.size() ? frames[i + 1].ms - frame.ms
                                                            : static_cast<std::int64_t>(std::llround(frameMs));
        // Writing the header may change the stream's time base, so times are converted to the one
        // it has now.
        packet->pts = av_rescale_q(frame.ms, kTimeBase, stream->time_base);
        // Decoding times must rise within a stream, which the pass over the frame times has
        // ensured.
        packet->dts = packet->pts;
        packet->duration = av_rescale_q(std::max<std::int64_t>(1, duration), kTimeBase, stream->time_base);
        packet->stream_index = stream->index;
        if (frame.key) packet->flags |= AV_PKT_FLAG_KEY;
        // The muxer takes over the packet's data and leaves the packet blank, ready for the next
        // round.
        result = av_interleaved_write_frame(output, packet);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // Written even after a failed frame, since it also releases what the header call set up. The
    // frame's error is reported ahead of the trailer's.
    const int trailer = av_write_trailer(output);
    if (result < 0 || trailer < 0) {
        *error = "cannot write " + path + ": " + AvText(result < 0 ? result : trailer);
        return false;
    }
    return true;
}

}  // namespace

bool ExportRun(const std::string& runDir, const std::string& outDir, std::vector<std::string>* written,
               std::string* error) {
    std::vector<RunChannel> channels;
    if (!ReadRunFolder(runDir, &channels, error)) return false;
    std::error_code code;
    std::filesystem::create_directories(outDir, code);
    if (code) {
        *error = "cannot create \"" + outDir + "\": " + code.message();
        return false;
    }
    // This setting holds for the whole process, not only for this export.
    av_log_set_level(AV_LOG_QUIET);
    // An empty error means success at the end, so text left by the caller must go first.
    error->clear();
    for (const RunChannel& channel : channels) {
        // An empty channel gets a line in written but does not make the export fail.
        if (channel.entries.empty()) {
            written->push_back(channel.dirName + ": nothing recorded, no file");
            continue;
        }
        const std::string path = outDir + "/" + channel.dirName + ".mkv";
        std::string channelError;
        if (!ExportChannel(channel, path, &channelError)) {
            // The other channels are still exported; the first fault is told.
            std::remove(path.c_str());
            if (error->empty()) *error = channelError;
            written->push_back(channel.dirName + ": not exported (" + channelError + ")");
            continue;
        }
        written->push_back(path);
    }
    return error->empty();
}

}  // namespace vacq
