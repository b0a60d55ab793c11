#pragma once

// A camera made by the latency benchmark: it draws each frame with its frame
// number as a row of black and white blocks, encodes it with x264 (one
// thread, no B-frames, zero latency, 4 Mbit/s) and sends it as MPEG-TS over UDP to
// 127.0.0.1, noting the time each frame goes out. The receiving side reads
// the number back from the picture it gets (ReadFrameNumber) and so matches
// every picture with its send time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "bench/driver_host.h"
#include "ffmpeg/owners.h"

namespace bench {

struct StampingCameraOptions {
    std::uint16_t port = 0;  // UDP port on 127.0.0.1 the frames go to
    int width = 1280;
    int height = 720;
    int rateHz = 25;
    int gopSize = 25;
    // MPEG-TS leaves the length of a video PES packet open by default, so a
    // reader knows a frame has ended only when the next one begins. With the
    // length written, a frame below 64 KB can be handed on as soon as it is in.
    bool writePesLength = true;
    int keptPackets = 250;  // encoded packets kept for the reference loop
    // Raw MJPEG over UDP (quantiser 5) in place of H.264 in MPEG-TS: a frame
    // is complete at its end-of-image marker.
    bool mjpeg = false;
    // H.264 as a raw byte stream, each frame in one datagram of its own (the
    // relay into an RTSP server takes a datagram as one frame); the rate
    // control's buffer is smaller, so that a key frame stays below 64 KB.
    bool rawH264 = false;
    // The number of the first frame; the stream time starts at 0 all the
    // same (a camera started again after another: its numbers follow on).
    int firstNumber = 0;
    // The camera's clock against the host's, parts per million (+: fast, its
    // frame interval is that much shorter on the host clock).
    double clockPpm = 0.0;
    // H.264 High with this many B-frames (and a 5-frame look-ahead) in place
    // of baseline at zero latency: frames leave in decode order, each after
    // the later frame it is predicted from.
    int bFrames = 0;
    // H.265 (x265, 3 B-frames, one thread) in place of H.264.
    bool hevc = false;
};

class StampingCamera {
public:
    // Frame numbers are written as kBits blocks of kBlock x kBlock pixels in
    // the top left: 16 bits of the number and a 4-bit check.
    static constexpr int kBits = 20;
    static constexpr int kBlock = 64;

    explicit StampingCamera(StampingCameraOptions options);
    ~StampingCamera();
    StampingCamera(const StampingCamera&) = delete;
    StampingCamera& operator=(const StampingCamera&) = delete;

    // Opens the encoder and the UDP output and starts sending. False with
    // the reason when that fails.
    bool Start(std::string* error);
    void Stop();

    // Send time of each frame sent so far, by frame number.
    std::vector<Clock::time_point> SendTimes();
    // Capture time of each frame sent so far, by frame number: the instant of
    // its place in the camera's schedule on the host clock (what its stream
    // time says), however late the sending thread woke.
    std::vector<Clock::time_point> CaptureTimes();
    // The first keptPackets encoded packets and the stream's parameters.
    const std::vector<ffmpeg::AvPacketPtr>& KeptPackets() const { return kept_; }
    const AVCodecParameters* Parameters() const;
    // Bytes sent per frame, on average.
    double MeanFrameBytes();
    // Frames too large for a PES length (sent with the length left open).
    int LargeFrames();
    // CPU time of the sending thread so far, seconds (drawing, encoding, sending).
    double SenderCpuSeconds() const { return senderCpuNs_.load() * 1e-9; }

    // The frame number in a decoded picture whose luma plane is `luma` with
    // `stride`, decoded at 1/2^lowres of the size; -1 when the blocks do not
    // hold a valid number.
    static int ReadFrameNumber(const std::uint8_t* luma, int stride, int lowres);

private:
    void Send();
    void Draw(AVFrame* frame, int number);

    StampingCameraOptions options_;
    ffmpeg::AvCodecContextPtr encoder_;
    AVFormatContext* output_ = nullptr;
    AVCodecParameters* parameters_ = nullptr;
    std::thread sender_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> senderCpuNs_{0};
    std::mutex mutex_;
    std::vector<Clock::time_point> sendTimes_;  // guarded by mutex_
    std::vector<Clock::time_point> captureTimes_;  // guarded by mutex_
    std::int64_t bytes_ = 0;                    // guarded by mutex_
    int largeFrames_ = 0;                       // guarded by mutex_
    std::vector<ffmpeg::AvPacketPtr> kept_;      // sender thread; read after Stop
    std::vector<std::int8_t> noise_;            // sender thread
};

}  // namespace bench
