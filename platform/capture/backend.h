#pragma once

// What the capture layer asks of the devices behind it. A backend lists its
// devices; a device gives its identity texts, its pins with their current
// format and capabilities, applies a format, and opens a frame source for a
// running graph. The virtual camera backend implements it; a backend for real
// devices implements the same interface.
//
// Fault injection: every call of the layer that the local camera code checks
// asks InjectedFault(device, call) first, so that tests can make any of them
// fail. Call names are those of the interface methods, e.g.
// "IMoniker::BindToStorage", "IGraphBuilder::Connect",
// "CoCreateInstance(CLSID_FilterGraph)", "IGraphBuilder::AddFilter(Video Source)".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/capture_layer.h"
#include "platform/win32/worker.h"

namespace dshow {

// One capability or current format of a pin.
struct VideoFormat {
    GUID subtype = MEDIASUBTYPE_RGB24;  // RGB24, YUY2 or MJPG
    std::int32_t width = 0;
    std::int32_t height = 0;
    REFERENCE_TIME interval = 0;  // 100 ns per frame
    bool video = true;            // false: another major type
    bool videoInfo = true;        // false: another format type than FORMAT_VideoInfo

    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

// The names of the subtypes a format may have ("RGB24", "YUY2", "MJPG"):
// nullptr for another subtype, nullopt for another name.
const char* SubtypeName(const GUID& subtype);
std::optional<GUID> SubtypeFromName(std::string_view name);

struct PinConfig {
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    bool streamConfig = true;  // the pin answers IAMStreamConfig
    VideoFormat current;
    std::vector<VideoFormat> capabilities;
};

// Why a stream ended before it was stopped: a result code (E_DEVICE_NOT_CONNECTED
// for an unplugged camera) and the failing call with its system error text.
struct StreamFault {
    HRESULT code = E_FAIL;
    std::string text;
};

// Frames of a running stream, RGB24 rows bottom-up, each row padded to four
// bytes, at the size and interval of the format the stream was opened with.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Waits until the next frame is due and fills frame. False when the stop
    // request of token came first, or when the stream failed (see Fault).
    // Streaming thread only.
    virtual bool Next(std::vector<std::uint8_t>& frame, const platform::StopToken& token) = 0;
    // Ends a wait in Next at once; the stop request is raised before. Any thread.
    virtual void Interrupt() {}
    // When the device took the last frame, on CLOCK_MONOTONIC in 100 ns units;
    // nullopt for a source without a clock of its own, or for a frame whose
    // stamp is on another clock. Streaming thread only.
    virtual std::optional<REFERENCE_TIME> CaptureTime() const { return std::nullopt; }
    // Why Next returned false without a stop request; nullopt otherwise.
    // Streaming thread only.
    virtual std::optional<StreamFault> Fault() const { return std::nullopt; }
};

// Injected failures, by call name. A rule fails a call after `skip` calls
// have passed, `times` times (-1: every time). Any thread.
class FaultTable {
public:
    void Set(const std::string& call, HRESULT result, int skip = 0, int times = -1);
    void Clear();
    // The injected result of this call, S_OK when none.
    HRESULT Take(std::string_view call);

private:
    struct Rule {
        HRESULT result;
        int skip;
        int times;
    };
    std::mutex mutex_;
    std::map<std::string, Rule, std::less<>> rules_;
};

class Device {
public:
    virtual ~Device() = default;
    // Identity texts as the property bag gives them; nullopt: no such property.
    virtual std::optional<std::u16string> FriendlyName() const = 0;
    virtual std::optional<std::u16string> DevicePath() const = 0;
    virtual std::vector<PinConfig> Pins() const = 0;
    // Makes format the pin's current format. Host thread.
    virtual HRESULT ApplyFormat(std::size_t pin, const VideoFormat& format) = 0;
    // An analog crossbar sits upstream of the capture filter.
    virtual bool HasCrossbar() const = 0;
    // Frames in the pin's current format, converted to RGB24. Null when the
    // stream cannot be opened, with the reason in *failure (e.g. E_DEVICE_BUSY).
    virtual std::unique_ptr<FrameSource> OpenStream(std::size_t pin, HRESULT* failure) = 0;
    // This device's injected failures.
    FaultTable& Faults() { return faults_; }

private:
    FaultTable faults_;
};

class Backend {
public:
    virtual ~Backend() = default;
    // The devices present now, in a stable order.
    virtual std::vector<std::shared_ptr<Device>> Devices() = 0;
};

// Installs the backend the layer enumerates (tests, host programs). Null
// returns to the default: the virtual cameras of the file named by the
// environment variable VACQ_VIRTUAL_CAMERAS, or else the Video4Linux2
// devices of this machine. Any thread.
void SetBackend(std::shared_ptr<Backend> backend);
// The installed backend, else the one of VACQ_VIRTUAL_CAMERAS (read again
// when the variable changes), else the Video4Linux2 backend. Null when the
// file cannot be used, with the reason in error.
std::shared_ptr<Backend> CurrentBackend(std::string* error = nullptr);

// Where the layer's own trace lines go (a backend's failing system calls, with
// their error texts). The driver routes them to its traces; without a sink
// they are dropped. Any thread; the sink is called from any thread.
enum class TraceLevel { Information, Warning, Error };
using TraceSink = std::function<void(TraceLevel level, const std::string& text)>;
void SetTraceSink(TraceSink sink);
void Trace(TraceLevel level, const std::string& text);

// Failures injected into calls of the whole layer.
FaultTable& GlobalFaults();
// The injected result for call: the device's rule first, then the global one.
HRESULT InjectedFault(Device* device, std::string_view call);

// The media type of a format (format block: a VIDEOINFOHEADER).
AM_MEDIA_TYPE* NewMediaType(const VideoFormat& format);
// The format a media type describes; false when it is no video-info type.
bool FormatOfMediaType(const AM_MEDIA_TYPE& type, VideoFormat* format);
// Bytes of one RGB24 picture with rows padded to four bytes.
std::int64_t Rgb24ImageSize(std::int32_t width, std::int32_t height);

}  // namespace dshow
