#pragma once

// The virtual camera backend: devices described in C++ (tests) or in a small
// JSON file (vacq, the demo), each with a friendly name, a device path (or
// none), pins with a current format and capability lists, an optional
// crossbar and injected failures. A running stream paints a moving test
// picture at the applied format's size and frame interval, each frame's
// capture time being the moment it was painted (CLOCK_MONOTONIC):
//
//   top left red, top right green, bottom left blue, bottom right white, and
//   across the middle (the eighth of the height around the centre line) a
//   grey band with a black block that moves one step per frame.
//
// The JSON file:
//   {"cameras": [{"friendlyName": "USB Camera", "devicePath": "usb#1",
//                 "crossbar": false,
//                 "current": {"subtype": "YUY2", "width": 640, "height": 480, "fps": 30},
//                 "capabilities": [{"subtype": "MJPG", "width": 1280, "height": 720,
//                                   "interval": 333333}],
//                 "faults": {"IAMStreamConfig::SetFormat": "0x80004005"}}]}
// "friendlyName" and "devicePath" may be left out (the device then has no
// such property); "current" defaults to the first capability; a format gives
// "interval" (100 ns units) or "fps". "pins" may list several pins, each
// with "direction" ("output"/"input"), "streamConfig", "current" and
// "capabilities", in place of the one output pin the short form describes.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/backend.h"

namespace dshow {

struct VirtualCamera {
    std::optional<std::u16string> friendlyName;
    std::optional<std::u16string> devicePath;
    std::vector<PinConfig> pins;
    bool crossbar = false;
    // Failures of this device's calls: call name -> result (every time).
    std::map<std::string, HRESULT> faults;

    // One output pin whose current format is the first capability.
    static VirtualCamera WithFormats(std::optional<std::u16string> friendlyName,
                                     std::optional<std::u16string> devicePath,
                                     std::vector<VideoFormat> capabilities);
};

class VirtualCameraDevice final : public Device {
public:
    explicit VirtualCameraDevice(VirtualCamera camera);

    std::optional<std::u16string> FriendlyName() const override;
    std::optional<std::u16string> DevicePath() const override;
    std::vector<PinConfig> Pins() const override;
    HRESULT ApplyFormat(std::size_t pin, const VideoFormat& format) override;
    bool HasCrossbar() const override;
    std::unique_ptr<FrameSource> OpenStream(std::size_t pin, HRESULT* failure) override;

    // The pin's current format (tests).
    VideoFormat CurrentFormat(std::size_t pin) const;
    // Frames painted so far, over every stream of the device. Any thread.
    std::int64_t FramesPainted() const;

private:
    mutable std::mutex mutex_;
    VirtualCamera camera_;  // pins' current formats guarded by mutex_
    std::shared_ptr<std::atomic<std::int64_t>> painted_;
};

class VirtualCameraBackend final : public Backend {
public:
    // Adds a device at the end of the list.
    std::shared_ptr<VirtualCameraDevice> Add(VirtualCamera camera);
    // Unplugs the device at that position.
    void Remove(std::size_t index);
    std::vector<std::shared_ptr<Device>> Devices() override;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<VirtualCameraDevice>> devices_;
};

// Reads a virtual camera file. Null with a reason naming the file and the
// place ("cameras[1].current.width: ...", "line 3, column 7: ...") when it
// cannot be used.
std::shared_ptr<VirtualCameraBackend> LoadVirtualCameraFile(const std::string& path,
                                                            std::string* error);

// Paints the test picture number `frame` (RGB24, rows bottom-up, padded).
void PaintTestPicture(std::int32_t width, std::int32_t height, std::int64_t frame,
                      std::vector<std::uint8_t>& picture);
// The colour (R, G, B) the test picture has at the centre of each quadrant:
// 0 top left, 1 top right, 2 bottom left, 3 bottom right.
struct Rgb {
    std::uint8_t r, g, b;
};
Rgb TestPictureQuadrantColour(int quadrant);

}  // namespace dshow
