#include "sinks/image_sink_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <utility>

#include "driver/driver_state.h"
#include "sinks/range_expansion.h"

CImageSink_Picture::CImageSink_Picture() = default;

CImageSink_Picture::~CImageSink_Picture() { ReleasePicture(); }

void CImageSink_Picture::ReleasePicture() {
    encoderContext.reset();
    encoder = nullptr;
    outputPacket.reset();
    decodedFrame.reset();
    conversion = Conversion::kNone;
    converter.reset();
    convertedFrame.reset();
    source = PictureShape{};
}

void CImageSink_Picture::ReleaseStream() {
    ReleasePicture();
    ReleaseBase();
}

AVPixelFormat CImageSink_Picture::GetEncoderPixelFormat() const {
    return encoderContext != nullptr ? encoderContext->pix_fmt : AV_PIX_FMT_NONE;
}

bool CImageSink_Picture::PictureShape::operator==(const PictureShape& other) const {
    return width == other.width && height == other.height && format == other.format &&
           range == other.range && av_cmp_q(aspect, other.aspect) == 0;
}

namespace {

// The full-range format with the same chroma layout as a format that
// libswscale converts: YUV keeps its subsampling where JPEG has it, and
// everything else (grey, RGB, odd layouts) becomes 4:2:0.
AVPixelFormat ScaledFormat(AVPixelFormat decodedFormat) {
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(decodedFormat);
    if (layout == nullptr || layout->nb_components < 3 ||
        (layout->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0) {
        return AV_PIX_FMT_YUVJ420P;
    }
    if (layout->log2_chroma_w == 0 && layout->log2_chroma_h == 0) return AV_PIX_FMT_YUVJ444P;
    if (layout->log2_chroma_w == 1 && layout->log2_chroma_h == 0) return AV_PIX_FMT_YUVJ422P;
    return AV_PIX_FMT_YUVJ420P;
}

// The decoded picture's sample aspect ratio, reduced; square when neither the
// picture nor the stream gives one, so that every JPEG has its JFIF header.
AVRational AspectOf(AVRational pictureAspect, AVRational streamAspect) {
    AVRational aspect = pictureAspect.num > 0 && pictureAspect.den > 0 ? pictureAspect
                        : streamAspect.num > 0 && streamAspect.den > 0 ? streamAspect
                                                                       : AVRational{1, 1};
    av_reduce(&aspect.num, &aspect.den, aspect.num, aspect.den, 65535);
    return aspect;
}

}  // namespace

CImageSink_Picture::EncoderInput CImageSink_Picture::ChooseEncoderInput(
    AVPixelFormat decodedFormat, AVColorRange range) {
    // The JPEG keeps the decoder's chroma layout, so 4:2:2 and 4:4:4 cameras
    // keep their chroma.
    switch (decodedFormat) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
        return {decodedFormat, Conversion::kNone};
    // Limited range unless the stream says otherwise (H.264 and MPEG-4
    // cameras): JPEG viewers read full range, so the levels are expanded.
    case AV_PIX_FMT_YUV420P:
        return {AV_PIX_FMT_YUVJ420P,
                range == AVCOL_RANGE_JPEG ? Conversion::kNone : Conversion::kExpandRange};
    case AV_PIX_FMT_YUV422P:
        return {AV_PIX_FMT_YUVJ422P,
                range == AVCOL_RANGE_JPEG ? Conversion::kNone : Conversion::kExpandRange};
    case AV_PIX_FMT_YUV444P:
        return {AV_PIX_FMT_YUVJ444P,
                range == AVCOL_RANGE_JPEG ? Conversion::kNone : Conversion::kExpandRange};
    // Not known before the first picture; set up again when it comes.
    case AV_PIX_FMT_NONE:
        return {AV_PIX_FMT_YUVJ420P, Conversion::kNone};
    default:
        return {ScaledFormat(decodedFormat), Conversion::kScale};
    }
}

std::array<std::uint16_t, 64> CImageSink_Picture::QuantisationTable(bool chroma, int quality) {
    // The tables of the JPEG standard's annex K, as libjpeg scales them.
    static constexpr std::uint16_t kLuminance[64] = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static constexpr std::uint16_t kChrominance[64] = {
        17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
        24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<std::uint16_t, 64> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const long value = ((chroma ? kChrominance[i] : kLuminance[i]) * scale + 50) / 100;
        table[i] = static_cast<std::uint16_t>(value < 1 ? 1 : value > 255 ? 255 : value);
    }
    return table;
}

HRESULT CImageSink_Picture::SetUpEncoder(const PictureShape& shape) {
    const EncoderInput input = ChooseEncoderInput(shape.format, shape.range);
    const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (mjpeg == nullptr) return E_FAIL;
    ffmpeg::AvCodecContextPtr context = ffmpeg::MakeCodecContext(mjpeg);
    if (context == nullptr) return E_FAIL;
    context->width = shape.width;
    context->height = shape.height;
    context->pix_fmt = input.encoderFormat;
    context->color_range = AVCOL_RANGE_JPEG;
    context->time_base = AVRational{1, 1};
    // The encoder writes the JFIF header only for a known aspect ratio.
    context->sample_aspect_ratio = shape.aspect;
    // A fixed quantiser; libavcodec has no "qscale" option of its own, it is
    // the fixed-quality flag with the quantiser as global quality.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = kEncoderQuantiser * FF_QP2LAMBDA;
    if (encoderQuality > 0) {
        // libjpeg's tables for the quality, as the encoder's matrices (the
        // context frees them); at kMatrixQuantiser it takes them unscaled.
        for (const bool chroma : {false, true}) {
            auto* matrix = static_cast<std::uint16_t*>(av_malloc(64 * sizeof(std::uint16_t)));
            if (matrix == nullptr) return E_FAIL;
            const std::array<std::uint16_t, 64> table = QuantisationTable(chroma, encoderQuality);
            std::copy(table.begin(), table.end(), matrix);
            (chroma ? context->chroma_intra_matrix : context->intra_matrix) = matrix;
        }
        context->global_quality = kMatrixQuantiser * FF_QP2LAMBDA;
    }
    ffmpeg::AvDictionaryPtr noOptions;
    const int opened = ffmpeg::OpenCodec(context.get(), mjpeg, noOptions);
    // The encoder takes its copy of the chroma matrix when it opens, and
    // avcodec_free_context of this FFmpeg frees only the luma one.
    av_freep(&context->chroma_intra_matrix);
    if (opened < 0) return E_FAIL;

    ffmpeg::SwsContextPtr newConverter;
    if (input.conversion == Conversion::kScale) {
        newConverter.reset(sws_getContext(shape.width, shape.height, shape.format, shape.width,
                                          shape.height, input.encoderFormat, SWS_BILINEAR,
                                          nullptr, nullptr, nullptr));
        if (newConverter == nullptr) return E_FAIL;
        // libswscale takes the range from the format name alone; a stream
        // that states its range is taken at its word.
        if (shape.range != AVCOL_RANGE_UNSPECIFIED) {
            int* inverseTable = nullptr;
            int* table = nullptr;
            int sourceFull = 0, targetFull = 0, brightness = 0, contrast = 0, saturation = 0;
            if (sws_getColorspaceDetails(newConverter.get(), &inverseTable, &sourceFull, &table,
                                         &targetFull, &brightness, &contrast, &saturation) >= 0) {
                (void)sws_setColorspaceDetails(newConverter.get(), inverseTable,
                                               shape.range == AVCOL_RANGE_JPEG, table, targetFull,
                                               brightness, contrast, saturation);
            }
        }
    }
    // Its buffer comes with the first picture that needs it.
    ffmpeg::AvFramePtr newConvertedFrame;
    if (input.conversion != Conversion::kNone) {
        newConvertedFrame = ffmpeg::MakeFrame();
        if (newConvertedFrame == nullptr) return E_FAIL;
        newConvertedFrame->format = input.encoderFormat;
        newConvertedFrame->width = shape.width;
        newConvertedFrame->height = shape.height;
    }

    encoder = mjpeg;
    encoderContext = std::move(context);
    conversion = input.conversion;
    converter = std::move(newConverter);
    convertedFrame = std::move(newConvertedFrame);
    source = shape;
    return S_OK;
}

HRESULT CImageSink_Picture::OpenStream(CQuorPacket* channelNode, const AVStream* stream,
                                       std::unique_ptr<MotionFormatBlock>* formatBlock,
                                       std::int32_t* formatBlockSize) {
    const HRESULT base = CImageSink::OpenStream(channelNode, stream, formatBlock, formatBlockSize);
    if (FAILED(base)) return base;
    sinks::HandOffTarget target;
    target.packetId = packetId;
    target.channelName = ChannelName();
    target.maxDataSize = maxDataSize;
    handOff.Open(std::move(target));

    // The encoder sizes its own packets (for any chroma format), so no JPEG
    // can outgrow a buffer sized for 4:2:0.
    outputPacket = ffmpeg::MakePacket();
    decodedFrame = ffmpeg::MakeFrame();
    if (outputPacket == nullptr || decodedFrame == nullptr ||
        FAILED(SetUpEncoder({width, height, decoderContext->pix_fmt, decoderContext->color_range,
                             AspectOf(decoderContext->sample_aspect_ratio, {0, 1})}))) {
        ReleasePicture();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CImageSink_Picture::PushPacket(const AVPacket* packet) {
    if (packet == nullptr || decoderContext == nullptr || encoderContext == nullptr) {
        return E_FAIL;
    }
    const PacketTimes times = TakeArrival(packet);
    if (jpegAsSent && decoderContext->codec_id == AV_CODEC_ID_MJPEG && packet->size > 0) {
        const sinks::JpegLayout layout =
            sinks::ReadJpegLayout(packet->data, static_cast<std::size_t>(packet->size));
        if (layout.complete && layout.width == width && layout.height == height) {
            // As on the decoding path: the first packet still never
            // becomes a picture, whichever way it would have gone.
            const bool first = !firstPacketSeen;
            firstPacketSeen = true;
            if (first) return E_FAIL;
            return DeliverJpegAsSent(packet, layout, times);
        }
    }
    // The decoder hands the packet's number on to its frame, also to one it
    // gives out only later, after frames of later packets (B-frames).
    decoderContext->reordered_opaque = RememberPacket(times);
    // An empty packet would put the decoder into draining for good.
    const bool sent = packet->size > 0 && avcodec_send_packet(decoderContext.get(), packet) >= 0;
    const bool first = !firstPacketSeen;
    firstPacketSeen = true;
    if (!sent) return E_FAIL;

    const bool corruptPacket = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
    bool delivered = false;
    while (avcodec_receive_frame(decoderContext.get(), decodedFrame.get()) >= 0) {
        AVFrame* frame = decodedFrame.get();
        const bool damaged =
            corruptPacket || frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
        // A picture with the presentation time of the one before, when
        // either of the two is damaged, is made of a datagram that came
        // twice or out of order: not a new picture. A datagram repeated at
        // the start of a frame ends its first copy early (a damaged picture,
        // already handed on) and brings the whole frame again; that second
        // one still goes through the decoder, which predicts from it, but is
        // not handed on. (Whole pictures with repeated stamps, as some
        // cameras send, are all handed on.)
        const std::int64_t pts = frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && pts == lastPts && (damaged || lastDamaged)) {
            ++statistics.duplicates;
            av_frame_unref(frame);
            continue;
        }
        lastPts = pts;
        lastDamaged = damaged;
        if (damaged) ++statistics.damaged;
        // The very first packet of a sink never becomes a picture.
        if (!first) {
            (void)DeliverPicture(decodedFrame.get());
            delivered = true;
        }
        av_frame_unref(decodedFrame.get());
    }
    return delivered ? S_OK : E_FAIL;
}

void CImageSink_Picture::PrimeDecoder(const AVPacket* packet) {
    if (!decoderContext || !decodedFrame || packet == nullptr || packet->size <= 0) return;
    // A primed decoder has seen its first packet: the next gives a picture.
    firstPacketSeen = true;
    // Its frame may come out only after the start: known then as read before it.
    PacketTimes times = TakeArrival(packet);
    times.beforeStart = true;
    decoderContext->reordered_opaque = RememberPacket(times);
    if (avcodec_send_packet(decoderContext.get(), packet) < 0) return;
    while (avcodec_receive_frame(decoderContext.get(), decodedFrame.get()) >= 0) av_frame_unref(decodedFrame.get());
}

void CImageSink_Picture::OnStreamRestart() {
    CImageSink::OnStreamRestart();
    // A new stream's first picture repeats nothing of the old one.
    lastPts = AV_NOPTS_VALUE;
    lastDamaged = false;
}

AVFrame* CImageSink_Picture::ConvertPicture(AVFrame* frame) {
    if (conversion == Conversion::kNone) return frame;
    // The decoder may still predict from a picture it handed out; such a
    // picture is not writable and is converted into the sink's own frame.
    AVFrame* target = frame;
    if (conversion == Conversion::kScale || av_frame_is_writable(frame) == 0) {
        target = convertedFrame.get();
        const int ready = target->buf[0] == nullptr ? av_frame_get_buffer(target, 0)
                                                    : av_frame_make_writable(target);
        if (ready < 0) return nullptr;
    }
    if (conversion == Conversion::kExpandRange) {
        if (!sinks::ExpandLimitedRange(*frame, *target)) return nullptr;
    } else {
        sws_scale(converter.get(), frame->data, frame->linesize, 0, frame->height, target->data,
                  target->linesize);
    }
    // The levels are now full range, in the encoder's format.
    target->format = encoderContext->pix_fmt;
    target->color_range = AVCOL_RANGE_JPEG;
    return target;
}

void CImageSink_Picture::UpdateMaxDataSize() {
    CImageSink::UpdateMaxDataSize();
    handOff.SetMaxDataSize(maxDataSize);
}

SinkStatistics CImageSink_Picture::GetStatistics() const {
    SinkStatistics s = statistics;
    const sinks::HandOffCounts counts = handOff.Counts();
    s.received += counts.received;
    s.transmitted += counts.transmitted;
    s.droppedDuringStart += counts.droppedDuringStart;
    s.droppedAfterStop += counts.droppedAfterStop;
    s.droppedTooBig += counts.droppedTooBig;
    if (counts.largest > s.largestItem) s.largestItem = counts.largest;
    return s;
}

void CImageSink_Picture::ZeroStatistics() {
    CImageSink::ZeroStatistics();
    handOff.ZeroCounts();
}

std::int64_t CImageSink_Picture::RememberPacket(const PacketTimes& times) {
    const std::int64_t number = nextPacketNumber++;
    pendingPackets[static_cast<std::size_t>(number) % kPendingPackets] = {number, times};
    return number;
}

CImageSink::PacketTimes CImageSink_Picture::PacketTimesOf(const AVFrame* frame) const {
    const std::int64_t number = frame->reordered_opaque;
    if (number > 0) {
        const PendingPacket& pending = pendingPackets[static_cast<std::size_t>(number) % kPendingPackets];
        if (pending.number == number) return pending.times;
    }
    // A frame whose packet is no longer known came now at the latest.
    return PacketTimes{Now(), std::nullopt};
}

HRESULT CImageSink_Picture::DeliverJpegAsSent(const AVPacket* packet,
                                              const sinks::JpegLayout& layout,
                                              const PacketTimes& times) {
    const std::int64_t timeStamp =
        StampFrame(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, times);
    if (!handOff.Accept(started, stopped)) return S_OK;
    const std::uint8_t* jpeg = packet->data;
    // Repeated end-of-image markers after the picture are left out.
    std::size_t size = layout.end;
    if (sinks::NeedsSegments(layout)) {
        sinks::AddMissingSegments(jpeg, size, layout,
                                  AspectOf(decoderContext->sample_aspect_ratio, {0, 1}),
                                  &handOnBuffer);
        jpeg = handOnBuffer.data();
        size = handOnBuffer.size();
    }
    // A size beyond the 32-bit count is too big for any host as well.
    HandOver({timeStamp, jpeg, size > static_cast<std::size_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(size)});
    return S_OK;
}

HRESULT CImageSink_Picture::DeliverPicture(AVFrame* frame) {
    // Every decoded frame goes through the stamp model, taken or not, so that
    // it follows the stream from its first frame.
    const PacketTimes times = PacketTimesOf(frame);
    // A decoder that reorders gives the last pictures read before the start
    // out only after it: they are not handed on, as the others read then.
    if (times.beforeStart) return S_OK;
    const std::int64_t timeStamp =
        StampFrame(frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts, times);
    if (!handOff.Accept(started, stopped)) return S_OK;

    // A stream may change its picture size or format while it runs; the
    // encoder must always see pictures of the size and format it was set up
    // for, or it reads past them.
    const PictureShape shape{frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                             frame->color_range,
                             AspectOf(frame->sample_aspect_ratio,
                                      decoderContext->sample_aspect_ratio)};
    if (!(shape == source)) {
        if (shape.width != source.width || shape.height != source.height) {
            driver::TraceInformation(driver::FormatLine(
                "PacketId(%d) - Picture size changed: %d x %d -> %d x %d",
                static_cast<int>(packetId), source.width, source.height, shape.width,
                shape.height));
        }
        if (FAILED(SetUpEncoder(shape))) return S_OK;
    }

    AVFrame* picture = ConvertPicture(frame);
    if (picture == nullptr) return S_OK;
    picture->quality = encoderContext->global_quality;
    // JPEG pictures carry no time; the stream's own time stamps, which may
    // repeat or jump back, would make the encoder refuse pictures.
    picture->pts = AV_NOPTS_VALUE;

    av_packet_unref(outputPacket.get());
    if (avcodec_send_frame(encoderContext.get(), picture) < 0 ||
        avcodec_receive_packet(encoderContext.get(), outputPacket.get()) < 0) {
        return S_OK;
    }

    HandOver({timeStamp, outputPacket->data, outputPacket->size});
    av_packet_unref(outputPacket.get());
    return S_OK;
}

void CImageSink_Picture::HandOver(const sinks::Picture& picture) {
    driver::TraceInformation(
        driver::FormatLine("PacketId(%d) - Image size: %d", static_cast<int>(packetId), picture.size));
    handOff.HandOver(picture);
}
