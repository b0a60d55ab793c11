#include "sinks/image_sink.h"

#include <cinttypes>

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
    ffmpeg::AvDictionaryPtr options = ffmpeg::MakeDictionary("flags", "low_delay");
    if (options == nullptr || ffmpeg::OpenCodec(context.get(), decoder, options) < 0) {
        return E_FAIL;
    }
    decoderContext = std::move(context);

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

std::int64_t CImageSink::NowLessStartOffset() const {
    std::int64_t now = Now();
    if (now > startOffset) now -= startOffset;
    return now;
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
    driver::TraceInformation(driver::FormatLine(
        "'%s' damaged pictures %" PRId64 " - repeated pictures dropped %" PRId64, name.c_str(), s.damaged,
        s.duplicates));
    driver::TraceInformation(driver::FormatLine(
        "'%s' max data size of received images: %d (estimated max before measures start: %d)",
        name.c_str(), s.largestItem, maxDataSize));
    if (s.largestGop > 0) {
        driver::TraceInformation(driver::FormatLine(
            "'%s' max size of group of pictures: %d (estimated max before measures start: %d)",
            name.c_str(), s.largestGop, maxDataSize));
    }
    ZeroStatistics();
}

void CImageSink::OnStreamRestart() {
    // Reference frames of the old stream must not predict the new one.
    if (decoderContext) avcodec_flush_buffers(decoderContext.get());
}

void CImageSink::PrimeDecoder(const AVPacket*) {}
