#pragma once

// A scripted Video4Linux2 device behind the backend's system-call seam. It
// behaves as a USB camera does: it lists its pixel formats, frame sizes and
// intervals and ends each list with EINVAL, grants a format that may differ
// from the one asked, hands out memory-mapped buffers filled with the test
// picture of the virtual cameras (in the granted pixel format) at a steady
// pace, and can be unplugged (ENODEV) or made to fail any call with any errno.
//
// Descriptors of scripted nodes are numbers no real descriptor has; Poll
// passes every other descriptor (the backend's wake-up) to the real poll.
// Any thread.

#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/v4l2/v4l2_io.h"

namespace v4l2_test {

struct ScriptedSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<v4l2_fract> intervals;          // discrete intervals, or
    std::optional<v4l2_frmival_stepwise> range;  // a stepwise range
};

struct ScriptedFormat {
    std::uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
    std::vector<ScriptedSize> sizes;              // discrete sizes, or
    std::optional<v4l2_frmsize_stepwise> range;  // a stepwise range, whose
    std::vector<v4l2_fract> rangeIntervals;       // sizes take these intervals
};

struct ScriptedCamera {
    std::string node = "/dev/video0";
    std::string card = "USB Camera";
    std::string busInfo = "usb-0000:00:14.0-1";
    std::uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<ScriptedFormat> formats;
    // Sizes the driver grants in place of the asked one.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>> grantedSizes;
    // MJPEG pictures without their Huffman tables, as many cameras send them.
    bool mjpegWithoutHuffmanTables = true;
    std::uint32_t framePeriodMs = 10;
    // The buffers' time stamp type and source flags.
    std::uint32_t timestampFlags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
};

class ScriptedIo final : public dshow::V4l2Io {
public:
    ScriptedIo();
    ~ScriptedIo() override;

    void Plug(ScriptedCamera camera);
    // The node disappears: open descriptors fail with ENODEV from now on.
    void Unplug(const std::string& node);
    // Unplugs the node once it has handed out that many frames.
    void UnplugAfterFrames(const std::string& node, int frames);
    // A link under /dev/v4l (by-id first, as the system lists them).
    void AddLink(const std::string& link, const std::string& node);
    // Calls ("open", "mmap", "VIDIOC_S_FMT", ...) on node fail with error
    // after skip successful calls, times times (-1: always).
    void FailCall(const std::string& node, const std::string& call, int error, int skip = 0, int times = -1);
    // The camera delivers no more frames (it stays plugged in).
    void Stall(const std::string& node);

    // Figures for the tests.
    int OpenDescriptors() const;
    int MappedBuffers() const;
    int PollCalls() const;
    std::int64_t FramesDelivered(const std::string& node) const;
    // Waits (bounded) until a poll of a streaming node is in progress.
    bool WaitForPollInProgress(int timeoutMs);
    // The kernel time stamp of frame n: 1000 s + n periods, in 100 ns.
    static std::int64_t TimeStampTicks(const ScriptedCamera& camera, std::int64_t frame);

    // dshow::V4l2Io
    std::vector<std::string> DeviceNodes() override;
    std::vector<std::pair<std::string, std::string>> StableLinks() override;
    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    void* Mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override;
    int Munmap(void* address, std::size_t length) override;
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;

private:
    struct Device;
    struct Rule {
        int error;
        int skip;
        int times;
    };
    Device* DeviceOfLocked(int fd);
    bool TakeFaultLocked(Device& device, const std::string& call);
    int IoctlLocked(Device& device, unsigned long request, void* argument);
    void RenderLocked(Device& device);
    short ReadinessLocked(Device& device, std::int64_t nowMs, std::int64_t* dueInMs);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::pair<std::string, std::string>> links_;
    std::map<int, Device*> descriptors_;
    int nextDescriptor_ = 1 << 20;
    int mapped_ = 0;
    int pollCalls_ = 0;
    int pollsInProgress_ = 0;
};

// Pictures of the test pattern in a camera's pixel formats (top-down rows).
std::vector<std::uint8_t> TestPictureAs(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t bytesPerLine, bool jpegWithoutHuffmanTables);

}  // namespace v4l2_test
