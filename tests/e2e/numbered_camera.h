#pragma once

// A camera driven by the test, frame by frame: each frame shows its number
// as two rows of black and white blocks (the bits and their complement) and
// is encoded and sent to 127.0.0.1 only when the test asks for it, so a test
// can wait for a picture before the next frame leaves.
//
// H.264 goes as MPEG-TS with the PES length written (a frame below 64 KB is
// complete when its bytes are in); MJPEG goes as raw JPEGs.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace e2e {

class NumberedCamera {
public:
    enum class Kind { kH264Ts, kMjpegRaw };
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kBits = 16;
    static constexpr int kBlock = 16;

    NumberedCamera(Kind kind, std::uint16_t port, int gopSize);
    ~NumberedCamera();
    NumberedCamera(const NumberedCamera&) = delete;
    NumberedCamera& operator=(const NumberedCamera&) = delete;

    // Opens the encoder and the UDP output; false with the reason.
    bool Open(std::string* error);
    // Encodes frame `number` and sends it whole; false when that fails.
    bool Send(int number);

    // The number a JPEG picture of this camera shows; -1 when it shows none.
    static int ReadNumber(const std::vector<std::uint8_t>& jpeg);

private:
    void Close();

    Kind kind_;
    std::uint16_t port_;
    int gopSize_;
    AVCodecContext* encoder_ = nullptr;
    AVFormatContext* output_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

}  // namespace e2e
