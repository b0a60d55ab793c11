#include "sinks/image_sink.h"

#include <chrono>
#include <cinttypes>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "driver/driver_state.h"
#include "resources/substitute_picture.h"

namespace {

const char* EncodingName(AVCodecID codecId) {
    switch (codecId) {
    case AV_CODEC_ID_MJPEG: return "MJPEG";
    case AV_CODEC_ID_MPEG4: return "MPEG4";
    case AV_CODEC_ID_H264: return "h264";
    default: return "other";
    }
}

}  // namespace

CImageSink::CImageSink()
    : substituteSize(SubstitutePictureSize), substituteData(SubstitutePicture) {}

CImageSink::~CImageSink() { ReleaseBase(); }

void CImageSink::ReleaseBase() {
    decoderContext.reset();
    stampModel.reset();
    reorderWindow.Restart();
    lastArrivalStamp.reset();
    lastArrivalStreamTime.reset();
    packetArrival.reset();
    senderReference.reset();
    channel = nullptr;
    started = false;
    stopped = false;
    ZeroStatistics();
}

HRESULT CImageSink::OpenStream(CQuorPacket* channelNode, const AVStream* stream,
                               std::unique_ptr<MotionFormatBlock>* /*formatBlock*/,
                               std::int32_t* /*formatBlockSize*/) {
    ReleaseStream();  // the subclass's, so that a sink can be opened again

    channel = channelNode;
    if (channel != nullptr) {
        packetId = channel->GetId();
        maxDataSize = channel->GetDataSizeMax();
        sampleRate = channel->GetSampleRate();
    }
    if (stream == nullptr || stream->codecpar == nullptr) return E_FAIL;
    const AVCodecParameters* parameters = stream->codecpar;
    width = parameters->width;
    height = parameters->height;

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) return E_FAIL;
    ffmpeg::AvCodecContextPtr context = ffmpeg::MakeCodecContext(decoder);
    if (context == nullptr || avcodec_parameters_to_context(context.get(), parameters) < 0) {
        return E_FAIL;
    }
    // Low delay hands each picture on as soon as it is decoded; with B-frames
    // that would be in the order they were sent (MPEG-4 part 2 obeys it), not
    // in the order they were taken.
    ffmpeg::AvDictionaryPtr options =
        parameters->video_delay == 0 ? ffmpeg::MakeDictionary("flags", "low_delay") : ffmpeg::AvDictionaryPtr();
    if ((parameters->video_delay == 0 && options == nullptr) ||
        ffmpeg::OpenCodec(context.get(), decoder, options) < 0) {
        return E_FAIL;
    }
    decoderContext = std::move(context);

    timeBaseNum = stream->time_base.num > 0 ? stream->time_base.num : 1;
    timeBaseDen = stream->time_base.den > 0 ? stream->time_base.den : 90000;
    // A frame lies at most 17 frame intervals behind one sent before it (1 s
    // a frame when the stream does not say its rate).
    const AVRational streamRate = stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0
                                      ? stream->r_frame_rate
                                      : AVRational{1, 1};
    const std::int64_t frameUnits =
        av_rescale_q(1, av_inv_q(streamRate), AVRational{timeBaseNum, timeBaseDen});
    reorderWindow = stamps::ReorderWindow(std::max<std::int64_t>(frameUnits, 1) *
                                          static_cast<std::int64_t>(stamps::ReorderWindow::kPackets));
    if (stampMode == StampMode::kCapture) {
        const std::string name = ChannelName();
        // The frames an encoder with B-frames sends together lie up to its
        // reordering depth apart in stream time, and one more interval.
        const int reorderFrames = std::max(parameters->video_delay, decoderContext->has_b_frames);
        const std::int64_t reorderTicks =
            reorderFrames > 0 && stream->r_frame_rate.num > 0
                ? av_rescale_q(reorderFrames + 1, av_inv_q(streamRate), AVRational{1, 10000000})
                : 0;
        stampModel = std::make_unique<stamps::StampModel>(
            stamps::StampModelConfig{stamps::TimeBase{timeBaseNum, timeBaseDen},
                                     stream->pts_wrap_bits, reorderTicks},
            [name](const std::string& line) {
                driver::TraceInformation(driver::FormatLine("'%s' %s", name.c_str(), line.c_str()));
            });
    }

    const AVRational rate = stream->r_frame_rate;
    const double frameRate = rate.den != 0 ? static_cast<double>(rate.num) / rate.den : 0.0;
    driver::TraceInformation(driver::FormatLine(
        "%s: PacketId(%d) - Video stream opened: width %5d, height %5d, encoding %s, "
        "frame rate %f Hz",
        ChannelName().c_str(), static_cast<int>(packetId), width, height,
        EncodingName(parameters->codec_id), frameRate));
    return S_OK;
}

std::int32_t CImageSink::GetWidth() { return width; }
std::int32_t CImageSink::GetHeight() { return height; }
double CImageSink::GetChannelSampleRate() { return sampleRate; }
HRESULT CImageSink::OnPrepareAcquisition() { return S_OK; }
HRESULT CImageSink::FinishAndTrace() { return OnFinishAcquisition(true); }

HRESULT CImageSink::OnFinishAcquisition(bool traceStatistics) {
    if (traceStatistics) TraceStatistics();
    return S_OK;
}

void CImageSink::OnStartAcquisition() {
    started = true;
    stopped = false;
}

std::int64_t CImageSink::GetPendingPacketCount() { return 0; }

void CImageSink::UpdateMaxDataSize() {
    if (channel != nullptr) maxDataSize = channel->GetDataSizeMax();
}

void CImageSink::OnStopAcquisition() { stopped = true; }

void CImageSink::SetStartOffset(std::int64_t offset) { startOffset = offset < 0 ? 0 : offset; }

std::string CImageSink::ChannelName() const {
    return channel != nullptr ? channel->GetName() : std::string();
}

std::int64_t CImageSink::Now() { return driver::TimeStampNow(); }

std::int64_t CImageSink::NowLessStartOffset() const { return LessStartOffset(Now()); }

std::int64_t CImageSink::LessStartOffset(std::int64_t timeStamp) const {
    return timeStamp > startOffset ? timeStamp - startOffset : timeStamp;
}

namespace {

// The host clock's reading of a wall-clock time in microseconds since 1970.
std::int64_t WallClockToHost(std::int64_t wallMicroseconds, std::int64_t hostNow) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t wallNowTicks =
        static_cast<std::int64_t>(wall.tv_sec) * 10000000 + wall.tv_nsec / 100;
    return wallMicroseconds * 10 - (wallNowTicks - hostNow);
}

}  // namespace

CImageSink::PacketTimes CImageSink::TakeArrival(const AVPacket* packet) {
    PacketTimes times;
    times.arrival = packetArrival.value_or(Now());
    packetArrival.reset();
    if (packet == nullptr) return times;
    const std::optional<std::int64_t> pts =
        packet->pts != AV_NOPTS_VALUE ? std::optional<std::int64_t>(packet->pts) : std::nullopt;
    const std::optional<std::int64_t> dts =
        packet->dts != AV_NOPTS_VALUE ? std::optional<std::int64_t>(packet->dts) : std::nullopt;
    times.newestStreamTime = reorderWindow.Note(pts, dts);
    if (stampModel) {
        // RTSP: from the first sender report on, FFmpeg gives every packet
        // the sender's wall-clock time of its stream time.
        std::size_t size = 0;
        const auto* prft = reinterpret_cast<const AVProducerReferenceTime*>(
            av_packet_get_side_data(packet, AV_PKT_DATA_PRFT, &size));
        const std::int64_t streamTime = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (prft != nullptr && size >= sizeof(AVProducerReferenceTime) &&
            streamTime != AV_NOPTS_VALUE) {
            senderReference = {streamTime, WallClockToHost(prft->wallclock, Now())};
        }
    }
    return times;
}

std::int64_t CImageSink::StampFrame(std::int64_t streamTime, const PacketTimes& packetTimes) {
    if (!stampModel) {
        // Arrival stamps: a picture the decoder hands on after a later one
        // (B-frames) came before it; it takes the stamp after that one's.
        std::int64_t stamp = packetTimes.arrival;
        if (lastArrivalStamp && stamp <= *lastArrivalStamp) {
            const bool sameTime = streamTime != AV_NOPTS_VALUE && lastArrivalStreamTime == streamTime;
            stamp = sameTime ? *lastArrivalStamp : *lastArrivalStamp + 1;
        }
        lastArrivalStamp = stamp;
        lastArrivalStreamTime = streamTime != AV_NOPTS_VALUE ? std::optional<std::int64_t>(streamTime) : std::nullopt;
        return stamp;
    }
    stamps::FrameTimes times;
    times.arrivalTicks = packetTimes.arrival;
    if (streamTime != AV_NOPTS_VALUE) {
        times.streamTime = streamTime;
        times.newestStreamTime = packetTimes.newestStreamTime;
        if (senderReference) {
            times.senderTicks = senderReference->second +
                                av_rescale_q(streamTime - senderReference->first,
                                             AVRational{timeBaseNum, timeBaseDen},
                                             AVRational{1, 10000000});
        }
    }
    return stampModel->Stamp(times);
}

void CImageSink::TraceStatistics() {
    const std::string name = ChannelName();
    const SinkStatistics s = GetStatistics();
    const std::int64_t droppedTotal = s.droppedDuringStart + s.droppedAfterStop + s.droppedTooBig;
    driver::TraceInformation(driver::FormatLine(
        "'%s' received %" PRId64 " - transmitted %" PRId64 " - dropped total %" PRId64,
        name.c_str(), s.received, s.transmitted, droppedTotal));
    if (droppedTotal > 0) {
        driver::TraceInformation(driver::FormatLine(
            "'%s' dropped: too big (> %d Byte) %" PRId64 " - during start %" PRId64
            " - after stop %" PRId64,
            name.c_str(), maxDataSize, s.droppedTooBig, s.droppedDuringStart,
            s.droppedAfterStop));
    }
    driver::TraceInformation(driver::FormatLine(
        "'%s' packet flags: key frame %" PRId64 " - null %" PRId64 " - corrupt %" PRId64
        " - other %" PRId64 " - skipped %" PRId64,
        name.c_str(), s.keyFrame, s.null, s.corrupt, s.other, s.skipped));
    // Damaged pictures are handed on all the same; the count says how many.
    if (s.damaged > 0 || s.duplicates > 0) {
        driver::TraceInformation(driver::FormatLine(
            "'%s' damaged pictures %" PRId64 " - repeated pictures dropped %" PRId64, name.c_str(), s.damaged,
            s.duplicates));
    }
    driver::TraceInformation(driver::FormatLine(
        "'%s' max data size of received images: %d (estimated max before measures start: %d)",
        name.c_str(), s.largestItem, maxDataSize));
    if (s.largestGop > 0) {
        driver::TraceInformation(driver::FormatLine(
            "'%s' max size of group of pictures: %d (estimated max before measures start: %d)",
            name.c_str(), s.largestGop, maxDataSize));
    }
    // Capture-time stamps only: the block stays as it was for arrival stamps.
    if (stampModel) {
        driver::TraceInformation(driver::FormatLine(
            "'%s' time stamps: capture time, %s", name.c_str(),
            stampModel->Summary().ToString().c_str()));
    }
    ZeroStatistics();
}

void CImageSink::OnStreamRestart() {
    // Reference frames of the old stream must not predict the new one.
    if (decoderContext) avcodec_flush_buffers(decoderContext.get());
    // The stamp model keeps its anchor if the stream time carries on (the
    // same camera after a stall) and re-anchors on a step.
    if (stampModel) stampModel->Reopened();
    reorderWindow.Restart();
    senderReference.reset();
}

void CImageSink::PrimeDecoder(const AVPacket*) {}
