#pragma once

// The least a picture costs: decode a packet and encode the picture as JPEG
// at the picture sink's fixed quantiser, with nothing around it (no channel,
// no host, no reading thread). The IP camera benchmarks set the driver's
// figures beside it.

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ffmpeg/owners.h"

namespace bench {

class DecodeEncodeLoop {
public:
    // Sets up the decoder for the stream and the MJPEG encoder. False when
    // either cannot be opened.
    bool Open(const AVCodecParameters* parameters);
    // Decodes the packet and encodes every picture it gives; the count of
    // pictures encoded.
    int Push(const AVPacket* packet);
    // Bytes of all JPEG pictures so far.
    std::int64_t Bytes() const { return bytes_; }

private:
    bool OpenEncoder(int width, int height);

    ffmpeg::AvCodecContextPtr decoder_;
    ffmpeg::AvCodecContextPtr encoder_;
    ffmpeg::AvFramePtr frame_ = ffmpeg::MakeFrame();
    ffmpeg::AvPacketPtr output_ = ffmpeg::MakePacket();
    std::int64_t bytes_ = 0;
};

struct LoopCost {
    std::int64_t pictures = 0;
    std::int64_t bytes = 0;  // of the JPEG pictures
    double cpuSeconds = 0;   // of this process (user + system)
    double wallSeconds = 0;
};

// Reads the file (demuxing included, as the reading thread does) and decodes
// and encodes every video packet; the median of `passes` passes by CPU time
// per picture. pictures == 0 when the file cannot be read.
LoopCost DecodeEncodeFile(const std::string& path, int passes);

}  // namespace bench
