#pragma once

// CImageSink_Picture: delivers a stream as single JPEG pictures. Every packet
// is decoded with the base's decoder, every decoded frame is encoded again by
// FFmpeg's MJPEG encoder at a fixed quantiser and handed to the host, one
// picture per call, time-stamped at delivery. A picture above the channel's
// maximum data size is replaced by the substitute picture, and the user is
// told once per opening.
//
// Owns the encoder context, the decoded frame, the output packet and, for
// pixel formats the encoder cannot take as they are, a converter to YUVJ420P
// with its frame.
//
// Threads: OpenStream on the connector's initialisation thread; PushPacket
// (and the host callbacks it makes) on the reading thread.

#include <cstdint>

#include "sinks/image_sink.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

class CImageSink_Picture : public CImageSink {
public:
    // Fixed MJPEG quantiser of every picture (1 best ... 31 smallest).
    static constexpr int kEncoderQuantiser = 31;

    CImageSink_Picture();
    ~CImageSink_Picture() override;

    void ReleaseStream() override;
    // formatBlock and formatBlockSize are ignored. E_FAIL when the base part
    // fails or the encoder cannot be set up.
    HRESULT OpenStream(CQuorPacket* channel, const AVStream* stream,
                       std::unique_ptr<MotionFormatBlock>* formatBlock,
                       std::int32_t* formatBlockSize) override;
    // 0 when a decoded frame went on to DeliverPicture, else E_FAIL.
    // Reading thread.
    HRESULT PushPacket(const AVPacket* packet) override;

    // The pixel format the encoder is set up for; AV_PIX_FMT_NONE when closed.
    AVPixelFormat GetEncoderPixelFormat() const;
    // Whether decoded pictures are converted before encoding.
    bool IsConverting() const { return converter != nullptr; }

    // The encoder format for pictures of the given decoded format, and whether
    // they must be converted to it first.
    struct EncoderInput {
        AVPixelFormat encoderFormat;
        bool convert;
    };
    static EncoderInput ChooseEncoderInput(AVPixelFormat decodedFormat);

private:
    HRESULT DeliverPicture(AVFrame* frame);
    // Sets the encoder (and converter) up for pictures of that size and
    // format. On failure the previous set-up stays as it was.
    HRESULT SetUpEncoder(std::int32_t pictureWidth, std::int32_t pictureHeight,
                         AVPixelFormat sourceFormat);
    void ReleasePicture();

    bool sizeMessageShown = false;
    sinks::AvCodecContextPtr encoderContext;
    const AVCodec* encoder = nullptr;
    sinks::AvPacketPtr outputPacket;
    std::int32_t decodedCount = 0;  // packets decoded since construction
    sinks::AvFramePtr decodedFrame;

    // What the encoder is set up for: the decoded pictures' size and format.
    std::int32_t sourceWidth = 0;
    std::int32_t sourceHeight = 0;
    AVPixelFormat sourceFormat = AV_PIX_FMT_NONE;
    sinks::SwsContextPtr converter;   // only for formats the encoder cannot take
    sinks::AvFramePtr convertedFrame; // YUVJ420P picture the converter writes
};
