#pragma once

// Turns the key frame of a group of pictures into a JPEG for the live view:
// decoded with FFmpeg, converted to 24-bit rows and encoded with the image
// kit. Motion JPEG key frames are JPEGs already and pass unchanged. One per
// channel, kept from group to group (the decoder and the converter are made
// once); one thread at a time.

#include <cstdint>
#include <vector>

#include "ffmpeg/owners.h"
#include "platform/imagekit/imagekit.h"

namespace vacq {

class KeyFramePictures {
public:
    // codecId: ET_MotionCodecId of the channel's data format; extraData: the
    // codec's extra data as the driver announced it (may be empty).
    KeyFramePictures(std::int32_t codecId, std::vector<std::uint8_t> extraData);
    KeyFramePictures(const KeyFramePictures&) = delete;
    KeyFramePictures& operator=(const KeyFramePictures&) = delete;

    // The key frame as a JPEG; empty when it cannot be decoded.
    std::vector<std::uint8_t> ToJpeg(const std::vector<std::uint8_t>& keyFrame);

    static constexpr int kJpegQuality = 80;

private:
    bool OpenDecoder();

    const std::int32_t codecId_;
    const std::vector<std::uint8_t> extraData_;
    ffmpeg::AvCodecContextPtr decoder_;
    ffmpeg::AvPacketPtr packet_;
    ffmpeg::AvFramePtr frame_;
    ffmpeg::SwsContextPtr converter_;
    std::vector<std::uint8_t> rows_;  // BGR, top-down, each row padded to 4 bytes
    imagekit::Image image_;
};

}  // namespace vacq
