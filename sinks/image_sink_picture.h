#pragma once

// CImageSink_Picture: delivers a stream as single JPEG pictures. Every packet
// is decoded with the base's decoder, every decoded frame is encoded again by
// FFmpeg's MJPEG encoder (at a fixed quantiser, or at a JPEG quality the
// channel sets) and handed to the host, one
// picture per call, stamped with its packet's arrival (or, in capture-time
// mode, with the time the camera took it). A picture above the channel's
// maximum data size is replaced by the substitute picture, and the user is
// told once per opening.
//
// The JPEGs hold full-range levels, as every viewer reads them, and keep the
// decoder's chroma layout. Limited-range 8-bit planar YUV (H.264 and MPEG-4
// cameras) has its levels expanded by the sink's own fast path, in place when
// the decoded frame is writable; full-range pictures go to the encoder as they
// are; only what truly needs converting (more than 8 bits, semi-planar, grey,
// RGB) goes through libswscale. Every JPEG carries a JFIF header with the
// stream's sample aspect ratio, square when the stream gives none.
//
// With JPEGs handed on as sent (off by default), a motion-JPEG packet that is a
// whole baseline JPEG of the stream's size is handed on as it came, with the
// standard Huffman tables and a JFIF header added where it lacks them;
// anything else is decoded and encoded again. The size limit and the
// substitute picture apply to both alike.
//
// Owns the encoder context, the decoded frame, the output packet and, for
// pictures that cannot be changed in place, a converter and/or the frame the
// converted picture is written to.
//
// Threads: OpenStream on the connector's initialisation thread; PushPacket
// (and the host callbacks it makes) on the reading thread.

#include <array>
#include <cstdint>
#include <vector>

#include "sinks/image_sink.h"
#include "sinks/jpeg_hand_on.h"
#include "sinks/picture_hand_off.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

class CImageSink_Picture : public CImageSink {
public:
    // Fixed MJPEG quantiser of every picture (1 best ... 31 smallest), when
    // no quality is set.
    static constexpr int kEncoderQuantiser = 31;
    // The quantiser at which FFmpeg's MJPEG encoder takes its matrices as
    // they are: with a quality set, the matrices carry it.
    static constexpr int kMatrixQuantiser = 8;

    CImageSink_Picture();
    ~CImageSink_Picture() override;

    void ReleaseStream() override;
    void UpdateMaxDataSize() override;
    // With the hand-off's counts.
    SinkStatistics GetStatistics() const override;
    // formatBlock and formatBlockSize are ignored. E_FAIL when the base part
    // fails or the encoder cannot be set up.
    HRESULT OpenStream(CQuorPacket* channel, const AVStream* stream,
                       std::unique_ptr<MotionFormatBlock>* formatBlock,
                       std::int32_t* formatBlockSize) override;
    // 0 when a decoded frame went on to DeliverPicture, else E_FAIL.
    // Reading thread.
    HRESULT PushPacket(const AVPacket* packet) override;
    void PrimeDecoder(const AVPacket* packet) override;
    void OnStreamRestart() override;

    // Hands on motion-JPEG pictures as they came instead of encoding them
    // again; off by default. Set before the reading thread runs.
    void SetJpegAsSent(bool enabled) { jpegAsSent = enabled; }
    bool GetJpegAsSent() const { return jpegAsSent; }

    // JPEG quality of the pictures on libjpeg's scale, 1 (smallest) to 100
    // (best): the encoder quantises with libjpeg's tables for that quality
    // (FFmpeg's MJPEG encoder keeps the DC step at 8 whatever a table says).
    // 0, the default: the fixed quantiser kEncoderQuantiser. Values above
    // 100 count as 100. Set before OpenStream.
    void SetEncoderQuality(int quality) { encoderQuality = quality < 0 ? 0 : quality > 100 ? 100 : quality; }
    int GetEncoderQuality() const { return encoderQuality; }
    // libjpeg's luminance or chrominance quantisation table for a quality
    // (1-100), in natural (row) order, limited to baseline's 1-255.
    static std::array<std::uint16_t, 64> QuantisationTable(bool chroma, int quality);

    // The pixel format the encoder is set up for; AV_PIX_FMT_NONE when closed.
    AVPixelFormat GetEncoderPixelFormat() const;

    // What happens to a decoded picture before the encoder takes it.
    enum class Conversion {
        kNone,         // full-range planar YUV: encoded as decoded
        kExpandRange,  // limited-range 8-bit planar YUV: levels expanded
        kScale,        // anything else: libswscale
    };
    // The conversion the encoder is set up for; kNone when closed.
    Conversion GetConversion() const { return conversion; }

    // The encoder format for pictures of the given decoded format and colour
    // range, and the conversion they need first.
    struct EncoderInput {
        AVPixelFormat encoderFormat;
        Conversion conversion;
    };
    static EncoderInput ChooseEncoderInput(AVPixelFormat decodedFormat, AVColorRange range);

private:
    // The times of the packet a decoded frame came from: the decoder hands
    // each frame the number its packet was sent with, which finds them here.
    // A decoder holds back at most 16 frames (and one per thread), so the
    // last kPendingPackets packets are kept.
    static constexpr std::size_t kPendingPackets = 64;
    std::int64_t RememberPacket(const PacketTimes& times);
    PacketTimes PacketTimesOf(const AVFrame* frame) const;

    HRESULT DeliverPicture(AVFrame* frame);
    // The packet's own JPEG, when it is one that can be handed on as it came.
    HRESULT DeliverJpegAsSent(const AVPacket* packet, const sinks::JpegLayout& layout,
                              const PacketTimes& times);
    // Traces the picture's size and gives it to the hand-off.
    void HandOver(const sinks::Picture& picture);
    void ZeroStatistics() override;
    // What the encoder is set up for: the decoded pictures' size, format,
    // colour range and sample aspect ratio.
    struct PictureShape {
        std::int32_t width = 0;
        std::int32_t height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
        AVRational aspect{0, 1};
        bool operator==(const PictureShape& other) const;
    };
    // Sets the encoder (and converter) up for pictures of that shape. On
    // failure the previous set-up stays as it was.
    HRESULT SetUpEncoder(const PictureShape& shape);
    // The picture the encoder takes for the decoded frame; null when the
    // conversion fails.
    AVFrame* ConvertPicture(AVFrame* frame);
    void ReleasePicture();

    struct PendingPacket {
        std::int64_t number = 0;  // 0: none
        PacketTimes times;
    };
    std::array<PendingPacket, kPendingPackets> pendingPackets{};
    std::int64_t nextPacketNumber = 1;

    bool jpegAsSent = false;
    int encoderQuality = 0;  // libjpeg's scale; 0: the fixed quantiser
    std::vector<std::uint8_t> handOnBuffer;  // a sent JPEG with added segments
    sinks::PictureHandOff handOff;  // counts, size check, substitute, message
    ffmpeg::AvCodecContextPtr encoderContext;
    const AVCodec* encoder = nullptr;
    ffmpeg::AvPacketPtr outputPacket;
    // Whether a packet came since construction; a flag, not a count, which
    // would overflow after 2^31 packets and stop the pictures.
    bool firstPacketSeen = false;
    std::int64_t lastPts = AV_NOPTS_VALUE;  // of the last decoded picture
    bool lastDamaged = false;               // whether that picture was damaged
    ffmpeg::AvFramePtr decodedFrame;

    PictureShape source;                  // what the encoder is set up for
    Conversion conversion = Conversion::kNone;
    ffmpeg::SwsContextPtr converter;       // only for Conversion::kScale
    ffmpeg::AvFramePtr convertedFrame;     // picture in the encoder's format, when
                                          // the decoded one cannot be changed
};
