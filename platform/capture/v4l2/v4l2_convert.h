#pragma once

// Turns one captured picture of a Video4Linux2 device into a frame of the
// capture layer: RGB24 (bytes B, G, R) rows from the bottom of the picture
// upwards, each row padded to four bytes. YUYV and packed RGB go through
// libswscale, MJPEG through libjpeg-turbo.
//
// One converter per stream; streaming thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SwsContext;

namespace dshow {

class V4l2FrameConverter {
public:
    // bytesPerLine: the driver's row length of uncompressed pictures.
    V4l2FrameConverter(std::uint32_t pixelFormat, std::int32_t width, std::int32_t height,
                       std::uint32_t bytesPerLine);
    ~V4l2FrameConverter();
    V4l2FrameConverter(const V4l2FrameConverter&) = delete;
    V4l2FrameConverter& operator=(const V4l2FrameConverter&) = delete;

    // Whether pictures of that pixel format can be converted.
    static bool Converts(std::uint32_t pixelFormat);

    // Fills frame from the captured bytes. False, with the reason, for a
    // picture that is too short or cannot be decoded.
    bool Convert(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& frame,
                 std::string* reason);

private:
    bool Scale(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& frame, std::string* reason);
    bool Decode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& frame, std::string* reason);

    std::uint32_t pixelFormat_;
    std::int32_t width_;
    std::int32_t height_;
    std::uint32_t bytesPerLine_;
    std::size_t stride_;  // of the frame
    SwsContext* scaler_ = nullptr;
};

}  // namespace dshow
