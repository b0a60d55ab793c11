/*
 * Turns one compressed key frame into a JPEG, going through a decoded frame, packed BGR rows and a
 * bitmap header that the image kit reads. ToJpeg drives the whole path and calls OpenDecoder the
 * first time a frame really needs decoding. Decoder, packet, frame, converter and row buffer stay
 * in the object between calls, so calls must not overlap. Each failing step yields an empty
 * vector, and the decoder is flushed after each attempt to decode, so one bad frame doesn't block
 * the next.
 */
#include "host/live_keyframes.h"

#include <array>
#include <cstring>

#include "video_acquisition/driver.h"

namespace vacq {
namespace {

// Size of a Windows bitmap info header. It is also the value of the header's own first field, by
// which a reader recognises the layout.
constexpr std::size_t kBitmapInfoBytes = 40;

// Writes the lowest byte first, whatever the byte order of the host, as bitmap headers require: 40
// becomes 28 00 00 00 in hex. The caller must provide four writable bytes.
void Put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Checks the start-of-image marker FF D8 and the FF that opens the next marker. The size is tested
// first, so a shorter buffer gives false instead of being read past its end.
bool LooksLikeJpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

AVCodecID DecoderOf(std::int32_t codecId) {
    switch (codecId) {
        case MCI_MPEG4: return AV_CODEC_ID_MPEG4;
        // A camera that sends groups of pictures in another codec sends H.264
        // more often than not; a wrong guess only leaves the tile unchanged.
        default: return AV_CODEC_ID_H264;
    }
}

}  // namespace

// Only stores the parameters and sets the quality; the decoder is opened on demand, so a channel
// whose key frames are already JPEGs never opens one.
KeyFramePictures::KeyFramePictures(std::int32_t codecId, std::vector<std::uint8_t> extraData)
    : codecId_(codecId), extraData_(std::move(extraData)) {
    image_.SetJpegQuality(kJpegQuality);
}

// Builds the context in a local and stores it in decoder_ only after the codec has opened. A
// failure therefore leaves decoder_ null, and the next ToJpeg tries again from the start.
bool KeyFramePictures::OpenDecoder() {
    const AVCodec* codec = avcodec_find_decoder(DecoderOf(codecId_));
    if (codec == nullptr) return false;
    ffmpeg::AvCodecContextPtr context = ffmpeg::MakeCodecContext(codec);
    packet_ = ffmpeg::MakePacket();
    frame_ = ffmpeg::MakeFrame();
    if (!context || !packet_ || !frame_) return false;
    // One picture a group needs no threads of the decoder's own.
    context->thread_count = 1;
    if (!extraData_.empty()) {
        // The context frees its extradata with FFmpeg's allocator, so the bytes must come from
        // av_mallocz and not from the vector. The zeroed padding is there because FFmpeg's bit
        // readers may read beyond the last byte; extradata_size leaves it out.
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(extraData_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) return false;
        std::memcpy(context->extradata, extraData_.data(), extraData_.size());
        context->extradata_size = static_cast<int>(extraData_.size());
    }
    ffmpeg::AvDictionaryPtr options;
    if (ffmpeg::OpenCodec(context.get(), codec, options) < 0) return false;
    decoder_ = std::move(context);
    return true;
}

// Works on each key frame independently of the earlier ones. The result is empty for empty input
// and for a failure at any step; a caller has to check for that before showing it.
std::vector<std::uint8_t> KeyFramePictures::ToJpeg(const std::vector<std::uint8_t>& keyFrame) {
    if (keyFrame.empty()) return {};
    // Under MCI_OTHER the codec is unknown, so the bytes themselves decide: a JPEG start passes
    // through unchanged, anything else goes to the decoder that DecoderOf picks.
    if (codecId_ == MCI_MJPEG || (codecId_ == MCI_OTHER && LooksLikeJpeg(keyFrame))) return keyFrame;
    if (!decoder_ && !OpenDecoder()) return {};

    // The key frame alone, then the end of the stream: the decoder gives the
    // picture at once, and a flush makes it ready for the next group.
    if (av_new_packet(packet_.get(), static_cast<int>(keyFrame.size())) < 0) return {};
    // The packet has its own padded buffer from av_new_packet, so the caller's key frame needs no
    // padding and isn't changed.
    std::memcpy(packet_->data, keyFrame.data(), keyFrame.size());
    packet_->flags |= AV_PKT_FLAG_KEY;
    int result = avcodec_send_packet(decoder_.get(), packet_.get());
    // Released whether or not the send succeeded; the decoder keeps its own reference to what it
    // accepted, and the packet is empty again for the next call.
    av_packet_unref(packet_.get());
    // A null packet starts draining. Without it a decoder that reorders pictures could hold this
    // one back, waiting for more input.
    if (result >= 0) result = avcodec_send_packet(decoder_.get(), nullptr);
    bool decoded = false;
    // Takes the first picture the decoder gives. An error, or the end of the stream without a
    // picture, makes the result negative and leaves decoded false.
    while (result >= 0) {
        av_frame_unref(frame_.get());
        result = avcodec_receive_frame(decoder_.get(), frame_.get());
        if (result >= 0) {
            decoded = true;
            break;
        }
    }
    // A drained decoder accepts no further packets until it is flushed, so this must run on the
    // failure paths too, before any return. The received frame holds its own reference to its data
    // and stays valid.
    avcodec_flush_buffers(decoder_.get());
    if (!decoded || frame_->width <= 0 || frame_->height <= 0) return {};

    const int width = frame_->width;
    const int height = frame_->height;
    // sws_getCachedContext returns the same context if size and format are unchanged; otherwise it
    // frees the old one and makes another. Ownership is given up with release() first, so that the
    // old context isn't freed a second time by reset().
    converter_.reset(sws_getCachedContext(converter_.release(), width, height,
                                          static_cast<AVPixelFormat>(frame_->format), width, height,
                                          AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!converter_) return {};
    // Bitmap rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and gets 16, a
    // width of 4 needs 12 and stays at 12.
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
    rows_.resize(stride * static_cast<std::size_t>(height));
    std::uint8_t* planes[4] = {rows_.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    // sws_scale returns the number of rows written; anything but the full height would leave old
    // or blank rows in the buffer.
    if (sws_scale(converter_.get(), frame_->data, frame_->linesize, 0, height, planes, strides) != height) return {};

    // A bitmap header as a bitmap file stores it: top-down rows (negative height).
    std::array<std::uint8_t, kBitmapInfoBytes> header{};
    Put32(&header[0], kBitmapInfoBytes);
    Put32(&header[4], static_cast<std::uint32_t>(width));
    // The negative height is stored in two's complement: 480 becomes FFFFFE20 in hex.
    Put32(&header[8], static_cast<std::uint32_t>(-height));
    // Planes and bits per pixel are 16-bit fields; their values fit the low byte and the zeroed
    // array supplies the high one. The compression field at offset 16 also stays zero, which means
    // uncompressed rows.
    header[12] = 1;   // planes
    header[14] = 24;  // bits per pixel
    Put32(&header[20], static_cast<std::uint32_t>(rows_.size()));
    if (!image_.Load(header.data(), header.size(), rows_.data(), rows_.size())) return {};
    std::span<const std::uint8_t> jpeg;
    if (!image_.Encode(&jpeg)) return {};
    // The span only views the encoded bytes, so they are copied into a vector that the caller
    // owns.
    return std::vector<std::uint8_t>(jpeg.begin(), jpeg.end());
}

}  // namespace vacq
