#pragma once

// The Video4Linux2 backend: the capture devices of this machine behind the
// capture layer.
//
// Devices: every video node that captures video with streaming I/O (nodes
// for metadata only are left out). Friendly name: the card name. Device
// path: the /dev/v4l/by-id (else by-path) link that points at the node, else
// "<card> (<bus info>)": never the node's own number, which changes when a
// camera is plugged in again.
//
// Capabilities: every pixel format, frame size and frame interval the driver
// lists (discrete or stepwise), as layer formats: YUYV as YUY2, MJPEG as MJPG,
// RGB24 and BGR24 as RGB24; other pixel formats are left out. ApplyFormat sets
// format and frame interval and keeps what the driver granted as current.
//
// Streaming: memory-mapped buffers; the streaming thread waits in poll on the
// device and on a wake-up descriptor, so that a stop never blocks. Frames are
// converted to RGB24 rows bottom-up (YUYV and RGB with libswscale, MJPEG with
// libjpeg-turbo) and carry the kernel's time stamp.
//
// Failures: every failing system call is traced (dshow::Trace) with the node,
// the call and the system's error text, and returned as a result code:
// E_DEVICE_BUSY when another program holds the camera, E_DEVICE_NOT_CONNECTED
// when it has gone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/backend.h"
#include "platform/capture/v4l2/v4l2_io.h"

namespace dshow {

// A layer format with the driver's own description of it.
struct V4l2Mode {
    VideoFormat format;
    std::uint32_t pixelFormat = 0;          // V4L2_PIX_FMT_...
    std::uint32_t intervalNumerator = 0;    // seconds per frame as the driver
    std::uint32_t intervalDenominator = 0;  // lists it; 0/0: none listed
};

class V4l2Device final : public Device {
public:
    // node: "/dev/videoN"; identity and modes as read at enumeration.
    V4l2Device(std::shared_ptr<V4l2Io> io, std::string node, std::string card, std::string devicePath,
               std::vector<V4l2Mode> modes, VideoFormat current);

    std::optional<std::u16string> FriendlyName() const override;
    std::optional<std::u16string> DevicePath() const override;
    std::vector<PinConfig> Pins() const override;
    HRESULT ApplyFormat(std::size_t pin, const VideoFormat& format) override;
    bool HasCrossbar() const override { return false; }
    std::unique_ptr<FrameSource> OpenStream(std::size_t pin, HRESULT* failure) override;

    const std::string& Node() const { return node_; }
    const std::vector<V4l2Mode>& Modes() const { return modes_; }

private:
    std::shared_ptr<V4l2Io> io_;
    std::string node_;
    std::string card_;
    std::string devicePath_;
    std::vector<V4l2Mode> modes_;
    mutable std::mutex mutex_;
    VideoFormat current_;  // guarded by mutex_
};

class V4l2Backend final : public Backend {
public:
    explicit V4l2Backend(std::shared_ptr<V4l2Io> io);
    // Lists the devices present now: every call looks at the nodes again.
    std::vector<std::shared_ptr<Device>> Devices() override;

private:
    std::shared_ptr<V4l2Io> io_;
};

// The result code of a system error number.
HRESULT HresultFromErrno(int error);

}  // namespace dshow
