/*
 * Collects compressed packets into groups that begin at a key frame and hands a group to the host
 * in one call. PushPacket stamps the packet and, at a key frame, first has FlushGop hand over the
 * group before it; AppendPacket then takes a reference to the new packet. A stream restart and the
 * end of an acquisition flush as well. AppendPacket and FlushGop share keptCount, gopPacketCount
 * and totalSize: keptCount falls behind gopPacketCount once a packet is left out, and a flush
 * resets all three.
 */
#include "sinks/image_sink_motion.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "driver/driver_state.h"
#include "driver/video_nodes.h"
#include "resources/string_table.h"

namespace {

// Letters of the structure text, and how many packets it describes.
constexpr std::size_t kStructureLetters = 255;
// The timestamp index line is cut beyond this length.
constexpr std::size_t kIndexLineMax = 193;
// 190 characters and the three dots make 193, so a cut line is as long as the longest uncut one.
constexpr std::size_t kIndexLineCut = 190;

// A letter needs its flag alone; no flag, or a mix of flags, gives 'd'.
char StructureLetter(int flags) {
    if (flags == AV_PKT_FLAG_KEY) return 'i';
    if (flags == AV_PKT_FLAG_CORRUPT) return 'c';
    return 'd';
}

}  // namespace

CImageSink_Motion::CImageSink_Motion() { ResetGop(); }

CImageSink_Motion::~CImageSink_Motion() { ResetGop(); }

std::int32_t CImageSink_Motion::PixelFormatCode(int ffmpegPixelFormat) {
    switch (ffmpegPixelFormat) {
    case AV_PIX_FMT_BGR24: return MPF_BGR24;
    case AV_PIX_FMT_RGB24: return MPF_RGB24;
    case AV_PIX_FMT_YUV420P: return MPF_YUV420P;
    case AV_PIX_FMT_YUV422P: return MPF_YUV422P;
    case AV_PIX_FMT_YUV444P: return MPF_YUV444P;
    case AV_PIX_FMT_YUVJ420P: return MPF_YUVJ420P;
    case AV_PIX_FMT_YUVJ422P: return MPF_YUVJ422P;
    case AV_PIX_FMT_YUVJ444P: return MPF_YUVJ444P;
    default: return MPF_OTHER;
    }
}

// Codecs outside the three, HEVC for example, become MCI_OTHER; the stream is still grouped and
// handed over in the same way.
std::int32_t CImageSink_Motion::CodecCode(int ffmpegCodecId) {
    switch (ffmpegCodecId) {
    case AV_CODEC_ID_MJPEG: return MCI_MJPEG;
    case AV_CODEC_ID_MPEG4: return MCI_MPEG4;
    case AV_CODEC_ID_H264: return MCI_H264;
    default: return MCI_OTHER;
    }
}

// Back to the state before a stream: the constructor, the destructor and ReleaseStream use it.
// totalSize starts at 4, not 0, because a group's byte size has 4 bytes of its own before the
// first packet.
void CImageSink_Motion::ResetGop() {
    sizeMessageShown = false;
    pixelFormatCode = MPF_OTHER;
    codecCode = MCI_OTHER;
    extraDataSize = 0;
    extraData = {};
    waitingForKeyFrame = true;
    gopTimeStamp = 0;
    gopPacketCount = 0;
    lastGopFrameCount = 0;
    keptCount = 0;
    totalSize = 4;
    structure.clear();
    chain.clear();  // releases every node with its packet
}

void CImageSink_Motion::ReleaseStream() {
    ResetGop();
    ReleaseBase();
}

HRESULT CImageSink_Motion::OpenStream(CQuorPacket* channelNode, const AVStream* stream,
                                      std::unique_ptr<MotionFormatBlock>* formatBlock,
                                      std::int32_t* formatBlockSize) {
    // The base gets null for both out-parameters; they are filled below, also when the base part
    // failed.
    const HRESULT base = CImageSink::OpenStream(channelNode, stream, nullptr, nullptr);
    gopLength = 1;
    sizeMessageShown = false;
    if (SUCCEEDED(base)) {
        if (channel != nullptr) {
            // The cast gives null when the parent offers no frame rate; then, or when the rate is
            // not positive, the channel's sample rate is left alone.
            auto* connector = dynamic_cast<IStreamFrameRate*>(channel->GetParent());
            const double measuredRate = connector != nullptr ? connector->GetFrameRate() : 0.0;
            if (measuredRate > 0) (void)channel->SetSampleRate(measuredRate, 1);
        }
        const AVCodecParameters* parameters = stream->codecpar;
        pixelFormatCode = PixelFormatCode(parameters->format);
        codecCode = CodecCode(parameters->codec_id);
        extraDataSize = parameters->extradata_size;
        if (extraDataSize > 0 && parameters->extradata != nullptr) {
            extraData.assign(parameters->extradata, parameters->extradata + extraDataSize);
        } else {
            // Keeps the size and the copy in step, since GetExtraData checks the caller's buffer
            // against extraDataSize but copies extraData.size() bytes.
            extraDataSize = 0;
        }
        if (codecCode != MCI_MJPEG) gopLength = 5;
    }

    if (chain.empty()) chain.push_back(ffmpeg::MakePacket());

    if (formatBlock != nullptr) *formatBlock = std::make_unique<MotionFormatBlock>(MotionFormatBlock{1, 0});
    if (formatBlockSize != nullptr) *formatBlockSize = sizeof(MotionFormatBlock);
    return base;
}

std::int32_t CImageSink_Motion::GetPixelFormat() { return pixelFormatCode; }
std::int32_t CImageSink_Motion::GetCodecId() { return codecCode; }
std::int32_t CImageSink_Motion::GetExtraDataSize() { return extraDataSize; }

// The buffer may be larger than the data: 40 bytes of extra data in a 64-byte buffer leave 24 zero
// bytes at the end. Without extra data the call succeeds and only clears the buffer.
HRESULT CImageSink_Motion::GetExtraData(std::uint8_t* buffer, std::int32_t size) {
    if (buffer == nullptr || size < extraDataSize) return E_FAIL;
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    if (extraDataSize > 0) std::memcpy(buffer, extraData.data(), extraData.size());
    return S_OK;
}

std::int32_t CImageSink_Motion::GetGopLength() { return gopLength; }

// Key frames decide where a group ends, not this value. OpenStream sets it to 1 or 5 again, so a
// length set before opening is lost.
void CImageSink_Motion::SetGopLength(std::int32_t length) {
    if (length > 0) gopLength = length;
}

std::int64_t CImageSink_Motion::GetPendingPacketCount() { return gopPacketCount; }

HRESULT CImageSink_Motion::OnPrepareAcquisition() {
    stopped = false;
    waitingForKeyFrame = true;
    return S_OK;
}

void CImageSink_Motion::OnStartAcquisition() { started = true; }

// Flushes first, so that packets of the old stream never share a group with those of the new one.
void CImageSink_Motion::OnStreamRestart() {
    (void)FlushGop();
    // The stamps of a new stream, as in every sink.
    CImageSink::OnStreamRestart();
    // Packets before the new stream's first key frame may predict from pictures the host never
    // got; AppendPacket drops them.
    waitingForKeyFrame = true;
}

// The flush comes before the trace because it still moves the transmitted and dropped counters,
// and TraceStatistics zeroes them.
HRESULT CImageSink_Motion::OnFinishAcquisition(bool traceStatistics) {
    (void)FlushGop();
    if (traceStatistics) TraceStatistics();
    return S_OK;
}

HRESULT CImageSink_Motion::PushPacket(const AVPacket* packet) {
    if (packet == nullptr) {
        ++statistics.skipped;
        return E_FAIL;
    }
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // Every packet goes through the stamp model; a group takes its key frame's stamp.
    packetTimeStamp = LessStartOffset(
        StampFrame(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, TakeArrival(packet)));
    if (key) {
        (void)FlushGop();
        // Only after the flush: FlushGop hands gopTimeStamp to the host as the stamp of the group
        // that just ended.
        gopTimeStamp = packetTimeStamp;
    }
    ++statistics.received;
    (void)AppendPacket(packet);

    if (key) {
        ++statistics.keyFrame;
    } else if (packet->flags == 0) {
        ++statistics.null;
    } else {
        ++statistics.other;
    }
    // Counted on top of the three kinds above: a corrupt key frame adds one each to keyFrame,
    // corrupt and damaged.
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
        ++statistics.corrupt;
        ++statistics.damaged;
    }
    return S_OK;
}

HRESULT CImageSink_Motion::AppendPacket(const AVPacket* packet) {
    if (waitingForKeyFrame) {
        if ((packet->flags & AV_PKT_FLAG_KEY) == 0) {
            ++statistics.droppedDuringStart;
            return S_OK;
        }
        gopTimeStamp = packetTimeStamp;
        waitingForKeyFrame = false;
    }

    // A packet costs its data plus 4 bytes. Packets of 500, 300 and 200 bytes bring the total to
    // 508, 812 and 1016.
    totalSize += 4 + static_cast<std::int64_t>(packet->size);
    if (structure.size() < kStructureLetters) structure.push_back(StructureLetter(packet->flags));
    if (packet->size > statistics.largestItem) statistics.largestItem = packet->size;

    // The first packet is always kept (a GOP hands at least its first frame,
    // or tells why not); later ones only while the GOP still fits, and only
    // while no packet before them was left out.
    const bool fits = totalSize <= maxDataSize;
    // The counts are equal only while nothing was left out. With a maximum of 1000 and the sizes
    // above, the third packet is not kept; a later one of 10 bytes is not either, as it could
    // depend on the missing one.
    if (keptCount == static_cast<std::size_t>(gopPacketCount) && (keptCount == 0 || fits)) {
        if (keptCount == chain.size()) chain.push_back(ffmpeg::MakePacket());
        AVPacket* node = chain[keptCount].get();
        if (node != nullptr) {
            // The node lets go of the previous GOP's packet only now, after
            // the new packet's memory was taken (see the chain's comment).
            av_packet_unref(node);
            // The reference keeps the data alive after the lent packet is gone. If it fails,
            // keptCount stays behind and the rest of the group is not kept.
            if (av_packet_ref(node, packet) >= 0) ++keptCount;
        }
    }
    ++gopPacketCount;
    return S_OK;
}

// Hands over the current group and empties it, whether or not the host got it. Does nothing
// without packets, so a flush before the first key frame is harmless. E_FAIL when not even the
// first frame could be passed.
HRESULT CImageSink_Motion::FlushGop() {
    if (gopPacketCount <= 0) return S_OK;

    // Fit pass: the leading frames whose running size stays within the
    // maximum. Packets that were not kept lie beyond it.
    std::int64_t running = 4;
    std::int64_t fitSize = 4;
    std::int32_t fitCount = 0;
    // Sizes only add up, so the frames that fit are an unbroken run from the start; they are
    // measured against the maximum as it stands now.
    for (std::size_t i = 0; i < keptCount; ++i) {
        running += 4 + static_cast<std::int64_t>(chain[i]->size);
        if (running <= maxDataSize) {
            ++fitCount;
            fitSize = running;
        }
    }
    if (fitCount != gopPacketCount) {
        driver::TraceInformation(driver::FormatLine(
            "PacketId(%d): Limited frame count in GOP due to maximum allowed data size GOP in "
            "Orvalis - original %" PRId64 " (size %" PRId64 ") ->  %d (size %" PRId64
            ") - GOP size must be <= %d)",
            static_cast<int>(packetId), gopPacketCount, totalSize, fitCount, fitSize,
            maxDataSize));
    }

    // A first frame of 2000 bytes against a maximum of 1000 gives fitCount 0 but passCount 1: its
    // flags and size are still traced, and the size check below keeps it from the host. passCount
    // is 0 only when no packet was kept.
    const std::int32_t passCount =
        static_cast<std::int32_t>(std::min<std::size_t>(std::max(fitCount, 1), keptCount));
    HRESULT result = passCount == fitCount ? S_OK : E_FAIL;
    entries.resize(static_cast<std::size_t>(passCount));
    std::int64_t gopSize = 4;
    for (std::int32_t i = 0; i < passCount; ++i) {
        const AVPacket* packet = chain[static_cast<std::size_t>(i)].get();
        if (i == 0) {
            if ((packet->flags & AV_PKT_FLAG_KEY) == 0) {
                driver::TraceInformation("First packet in GOP is NO KEY frame");
            }
            if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                driver::TraceInformation("First packet in GOP is marked CORRUPT");
            }
        }
        // The entries borrow the data of the chain's packets, so no node may be released before
        // the host call returns.
        entries[static_cast<std::size_t>(i)] = GopFrameEntry{packet->size, packet->data};
        gopSize += 4 + static_cast<std::int64_t>(packet->size);
    }
    // Beyond int32 only when a single packet is; such a GOP is never passed.
    std::int32_t gopByteSize =
        static_cast<std::int32_t>(std::min<std::int64_t>(gopSize, INT32_MAX));
    if (gopByteSize > statistics.largestGop) statistics.largestGop = gopByteSize;
    const std::int64_t now = Now();

    GopDescriptor descriptor{passCount, entries.data()};
    if (passCount > 0 && gopSize <= maxDataSize) {
        driver::CallHostData(static_cast<std::int32_t>(packetId), &gopTimeStamp, &gopByteSize,
                             &descriptor);
        statistics.transmitted += passCount;
        if (passCount < gopPacketCount) statistics.droppedTooBig += gopPacketCount - passCount;
    } else {
        statistics.droppedTooBig += gopPacketCount;
        // The user sees the message once until the stream is opened again or released; the trace
        // line below comes for every refused group.
        if (!sizeMessageShown) {
            const std::int64_t timeStamp = NowLessStartOffset();
            const std::string text = driver::FormatLine(
                "%s", resources::FillText(resources::IDS_IMAGE_TOO_BIG, {ChannelName()}).c_str());
            driver::CallHostMessage(timeStamp, MS_WARNING, text);
            driver::TraceInformation(text);
            sizeMessageShown = true;
        }
        driver::TraceInformation(driver::FormatLine(
            "PacketId(%d): GOP not passed to Orvalis - bad GOP size %d (must be > 0 and <= %d)",
            static_cast<int>(packetId), gopByteSize, maxDataSize));
        // With nothing kept, passCount and fitCount are both 0 and result was S_OK until here.
        if (passCount == 0) result = E_FAIL;
    }

    if (passCount != lastGopFrameCount) {
        driver::TraceInformation(driver::FormatLine(
            "%s: PacketId(%d) - GOP size changed: %3d -> %3d", ChannelName().c_str(),
            static_cast<int>(packetId), lastGopFrameCount, passCount));
        lastGopFrameCount = passCount;
    }
    // In MJPEG each picture is normally a key frame and so a group of its own; this would trace a
    // line per picture.
    if (codecCode != MCI_MJPEG) {
        std::string line = driver::FormatLine(
            "PacketId(%d): timestamp index @ current %" PRId64 " @ %" PRId64
            " size %d structure '%s'",
            static_cast<int>(packetId), gopTimeStamp, now, gopByteSize, structure.c_str());
        if (line.size() > kIndexLineMax) line = line.substr(0, kIndexLineCut) + "...";
        driver::TraceInformation(line);
    }
    // The host gets the descriptor by address and can change its count. The change is only traced;
    // transmitted keeps passCount.
    if (descriptor.frameCount != passCount) {
        driver::TraceInformation(driver::FormatLine(
            "PacketId(%d): GOP size modified by Orvalis %d -> %d", static_cast<int>(packetId),
            passCount, descriptor.frameCount));
    }

    // The nodes keep their packets until they take the next GOP's.
    gopPacketCount = 0;
    keptCount = 0;
    totalSize = 4;
    structure.clear();
    return result;
}
