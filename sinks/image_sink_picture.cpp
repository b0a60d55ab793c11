#include "sinks/image_sink_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "driver/driver_state.h"
#include "resources/string_table.h"

CImageSink_Picture::CImageSink_Picture() = default;

CImageSink_Picture::~CImageSink_Picture() { ReleasePicture(); }

void CImageSink_Picture::ReleasePicture() {
    encoderContext.reset();
    encoder = nullptr;
    outputPacket.reset();
    decodedFrame.reset();
    converter.reset();
    convertedFrame.reset();
    sourceWidth = 0;
    sourceHeight = 0;
    sourceFormat = AV_PIX_FMT_NONE;
}

void CImageSink_Picture::ReleaseStream() {
    ReleasePicture();
    ReleaseBase();
}

AVPixelFormat CImageSink_Picture::GetEncoderPixelFormat() const {
    return encoderContext != nullptr ? encoderContext->pix_fmt : AV_PIX_FMT_NONE;
}

CImageSink_Picture::EncoderInput CImageSink_Picture::ChooseEncoderInput(
    AVPixelFormat decodedFormat) {
    switch (decodedFormat) {
    // Full-range planar 8-bit: the MJPEG encoder takes these as they are, so
    // 4:2:2 and 4:4:4 cameras keep their chroma.
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
        return {decodedFormat, false};
    // Limited-range 4:2:0 (H.264, MPEG-4) has the YUVJ420P layout and goes to
    // the encoder unchanged: a range conversion costs more than half again
    // the CPU of a picture for a slight gain in contrast.
    case AV_PIX_FMT_YUV420P:
    // Not known before the first picture; set up again when it comes.
    case AV_PIX_FMT_NONE:
        return {AV_PIX_FMT_YUVJ420P, false};
    default:
        return {AV_PIX_FMT_YUVJ420P, true};
    }
}

HRESULT CImageSink_Picture::SetUpEncoder(std::int32_t pictureWidth, std::int32_t pictureHeight,
                                         AVPixelFormat format) {
    const EncoderInput input = ChooseEncoderInput(format);
    const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (mjpeg == nullptr) return E_FAIL;
    sinks::AvCodecContextPtr context = sinks::MakeCodecContext(mjpeg);
    if (context == nullptr) return E_FAIL;
    context->width = pictureWidth;
    context->height = pictureHeight;
    context->pix_fmt = input.encoderFormat;
    context->time_base = AVRational{1, 1};
    // A fixed quantiser; libavcodec has no "qscale" option of its own, it is
    // the fixed-quality flag with the quantiser as global quality.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = kEncoderQuantiser * FF_QP2LAMBDA;
    sinks::AvDictionaryPtr noOptions;
    if (sinks::OpenCodec(context.get(), mjpeg, noOptions) < 0) return E_FAIL;

    sinks::SwsContextPtr newConverter;
    sinks::AvFramePtr newConvertedFrame;
    if (input.convert) {
        newConverter.reset(sws_getContext(pictureWidth, pictureHeight, format, pictureWidth,
                                          pictureHeight, input.encoderFormat, SWS_BILINEAR,
                                          nullptr, nullptr, nullptr));
        newConvertedFrame = sinks::MakeFrame();
        if (newConverter == nullptr || newConvertedFrame == nullptr) return E_FAIL;
        newConvertedFrame->format = input.encoderFormat;
        newConvertedFrame->width = pictureWidth;
        newConvertedFrame->height = pictureHeight;
        if (av_frame_get_buffer(newConvertedFrame.get(), 0) < 0) return E_FAIL;
    }

    encoder = mjpeg;
    encoderContext = std::move(context);
    converter = std::move(newConverter);
    convertedFrame = std::move(newConvertedFrame);
    sourceWidth = pictureWidth;
    sourceHeight = pictureHeight;
    sourceFormat = format;
    return S_OK;
}

HRESULT CImageSink_Picture::OpenStream(CQuorPacket* channelNode, const AVStream* stream,
                                       std::unique_ptr<MotionFormatBlock>* formatBlock,
                                       std::int32_t* formatBlockSize) {
    const HRESULT base = CImageSink::OpenStream(channelNode, stream, formatBlock, formatBlockSize);
    if (FAILED(base)) return base;
    sizeMessageShown = false;

    // The encoder sizes its own packets (for any chroma format), so no JPEG
    // can outgrow a buffer sized for 4:2:0.
    outputPacket = sinks::MakePacket();
    decodedFrame = sinks::MakeFrame();
    if (outputPacket == nullptr || decodedFrame == nullptr ||
        FAILED(SetUpEncoder(width, height, decoderContext->pix_fmt))) {
        ReleasePicture();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CImageSink_Picture::PushPacket(const AVPacket* packet) {
    if (packet == nullptr || decoderContext == nullptr || encoderContext == nullptr) {
        return E_FAIL;
    }
    // An empty packet would put the decoder into draining for good.
    const bool sent = packet->size > 0 && avcodec_send_packet(decoderContext.get(), packet) >= 0;
    ++decodedCount;
    if (!sent) return E_FAIL;

    bool delivered = false;
    while (avcodec_receive_frame(decoderContext.get(), decodedFrame.get()) >= 0) {
        // The very first packet of a sink never becomes a picture.
        if (decodedCount > 1) {
            (void)DeliverPicture(decodedFrame.get());
            delivered = true;
        }
        av_frame_unref(decodedFrame.get());
    }
    return delivered ? S_OK : E_FAIL;
}

HRESULT CImageSink_Picture::DeliverPicture(AVFrame* frame) {
    std::int64_t timeStamp = Now();
    ++statistics.received;
    if (stopped) {
        ++statistics.droppedAfterStop;
        return S_OK;
    }
    if (!started) {
        ++statistics.droppedDuringStart;
        return S_OK;
    }

    // A stream may change its picture size or format while it runs; the
    // encoder must always see pictures of the size and format it was set up
    // for, or it reads past them.
    const auto format = static_cast<AVPixelFormat>(frame->format);
    if (frame->width != sourceWidth || frame->height != sourceHeight || format != sourceFormat) {
        const bool resized = frame->width != sourceWidth || frame->height != sourceHeight;
        if (resized) {
            driver::TraceInformation(driver::FormatLine(
                "PacketId(%d) - Picture size changed: %d x %d -> %d x %d",
                static_cast<int>(packetId), sourceWidth, sourceHeight, frame->width,
                frame->height));
        }
        if (FAILED(SetUpEncoder(frame->width, frame->height, format))) return S_OK;
    }

    AVFrame* picture = frame;
    if (converter != nullptr) {
        if (av_frame_make_writable(convertedFrame.get()) < 0) return S_OK;
        sws_scale(converter.get(), frame->data, frame->linesize, 0, frame->height,
                  convertedFrame->data, convertedFrame->linesize);
        picture = convertedFrame.get();
    }
    picture->quality = encoderContext->global_quality;
    // JPEG pictures carry no time; the stream's own time stamps, which may
    // repeat or jump back, would make the encoder refuse pictures.
    picture->pts = AV_NOPTS_VALUE;

    av_packet_unref(outputPacket.get());
    if (avcodec_send_frame(encoderContext.get(), picture) < 0 ||
        avcodec_receive_packet(encoderContext.get(), outputPacket.get()) < 0) {
        return S_OK;
    }

    std::int32_t size = outputPacket->size;
    driver::TraceInformation(
        driver::FormatLine("PacketId(%d) - Image size: %d", static_cast<int>(packetId), size));
    if (size > statistics.largestItem) statistics.largestItem = size;

    if (size > 0 && size <= maxDataSize) {
        driver::CallHostData(static_cast<std::int32_t>(packetId), &timeStamp, &size,
                             outputPacket->data);
        ++statistics.transmitted;
    } else {
        ++statistics.droppedTooBig;
        // The host still records a picture at this time stamp; it only reads it.
        std::int32_t substitute = substituteSize;
        driver::CallHostData(static_cast<std::int32_t>(packetId), &timeStamp, &substitute,
                             const_cast<unsigned char*>(substituteData));
        if (!sizeMessageShown) {
            const char* text = resources::LoadString(resources::IDS_IMAGE_TOO_BIG);
            driver::CallHostMessage(timeStamp, MS_WARNING,
                                    driver::FormatLine(text, ChannelName().c_str()));
            sizeMessageShown = true;
        }
        driver::TraceInformation(driver::FormatLine(
            "PacketId(%d): Image not passed to Orvalis - bad image size (must be > 0 and <= %d)",
            static_cast<int>(packetId), maxDataSize));
    }
    av_packet_unref(outputPacket.get());
    return S_OK;
}
