/*
 * Paints a moving test picture and serves it as the stream of simulated cameras.
 * LoadVirtualCameraFile parses a JSON file into camera descriptions and adds each to a backend as
 * a device; tests can add descriptions directly. A device's OpenStream copies the pin's current
 * format into a TestPictureSource, whose Next waits for the frame's due time, paints it and counts
 * it in a counter shared with the device. The parsing helpers report a fault by throwing with the
 * place it was found, and only LoadVirtualCameraFile catches it.
 */
#include "platform/capture/virtual/virtual_camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"

namespace dshow {

// --- test picture ------------------------------------------------------------

Rgb TestPictureQuadrantColour(int quadrant) {
    // The default case serves quadrant 3 and any number outside 0..3.
    switch (quadrant) {
    case 0: return {255, 0, 0};
    case 1: return {0, 255, 0};
    case 2: return {0, 0, 255};
    default: return {255, 255, 255};
    }
}

void PaintTestPicture(std::int32_t width, std::int32_t height, std::int64_t frame,
                      std::vector<std::uint8_t>& picture) {
    // A negative width or height is painted by its magnitude; the row order stays bottom-up either
    // way.
    const std::int32_t w = width < 0 ? -width : width;
    const std::int32_t h = height < 0 ? -height : height;
    const std::size_t stride = static_cast<std::size_t>((w * 3 + 3) & ~3);
    // Every pixel is overwritten below; the zeros remain in the padding at the row ends, so equal
    // frames are equal byte for byte.
    picture.assign(stride * static_cast<std::size_t>(h), 0);
    // At height 480 the half is 30, so rows 211 to 269 around row 240 form the band. The minimum
    // of 1 keeps the centre row grey in pictures less than 16 rows high.
    const std::int32_t bandHalf = std::max(1, h / 16);
    const std::int32_t block = std::max(1, w / 8);
    const std::int32_t step = std::max(1, w / 64);
    // At width 640 the step is 10: frame 63 starts the block at 630, where the right edge cuts it
    // to 10 columns, and frame 64 starts again at 0. The minimum of 1 avoids a division by zero
    // for width 0.
    const std::int32_t blockLeft = static_cast<std::int32_t>((frame * step) % std::max(1, w));
    for (std::int32_t y = 0; y < h; ++y) {
        // Rows are stored from the bottom of the picture upwards.
        std::uint8_t* row = picture.data() + stride * static_cast<std::size_t>(h - 1 - y);
        const bool inBand = std::abs(y - h / 2) < bandHalf;
        for (std::int32_t x = 0; x < w; ++x) {
            // The lower half adds 2 and the right half adds 1: at 640 x 480, x = 400 and y = 100
            // give 0 + 1, the top right quadrant.
            Rgb c = TestPictureQuadrantColour((y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1));
            if (inBand) {
                const bool inBlock = x >= blockLeft && x < blockLeft + block;
                c = inBlock ? Rgb{0, 0, 0} : Rgb{128, 128, 128};
            }
            row[x * 3 + 0] = c.b;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.r;
        }
    }
}

// --- devices -----------------------------------------------------------------

VirtualCamera VirtualCamera::WithFormats(std::optional<std::u16string> friendlyName,
                                         std::optional<std::u16string> devicePath,
                                         std::vector<VideoFormat> capabilities) {
    VirtualCamera camera;
    camera.friendlyName = std::move(friendlyName);
    camera.devicePath = std::move(devicePath);
    PinConfig pin;
    // Copied before the list is moved into the pin; after the move there would be no first entry
    // to read. An empty list leaves the pin's default format.
    if (!capabilities.empty()) pin.current = capabilities.front();
    pin.capabilities = std::move(capabilities);
    camera.pins.push_back(std::move(pin));
    return camera;
}

namespace {

// Paints frames at the format's interval, on a grid from the first frame.
class TestPictureSource final : public FrameSource {
public:
    TestPictureSource(VideoFormat format, std::shared_ptr<std::atomic<std::int64_t>> painted)
        : format_(format), painted_(std::move(painted)) {
        // A format without an interval streams at 30 frames per second.
        if (format_.interval <= 0) format_.interval = 333333;
    }

    bool Next(std::vector<std::uint8_t>& frame, const platform::StopToken& token) override {
        using namespace std::chrono;
        // The clock starts with the first frame asked for, not when the stream is opened, so a
        // slow start costs no frames.
        if (frameNumber_ == 0) start_ = steady_clock::now();
        // Due times count from the start, not from the previous frame, so small delays do not add
        // up: at interval 333333, frame 3 is due 99.9999 ms after the start. A caller that has
        // fallen behind gets its frames without waiting until it has caught up.
        const auto due = start_ + duration_cast<steady_clock::duration>(
                                      nanoseconds(format_.interval * 100 * frameNumber_));
        const auto now = steady_clock::now();
        if (due > now) {
            // Adding 999 microseconds before the cut to milliseconds rounds up: 33.3333 ms left
            // becomes 34. Without it a rest below one millisecond would be a wait of 0 and the
            // frame would be painted early.
            const auto waitMs = duration_cast<milliseconds>(due - now + microseconds(999)).count();
            if (token.StopEvent().Wait(static_cast<std::uint32_t>(waitMs))) return false;
        }
        // Also catches a stop when the frame was already due and no wait took place.
        if (token.StopRequested()) return false;
        // The frame's capture time is when it is painted.
        timespec paintedAt{};
        clock_gettime(CLOCK_MONOTONIC, &paintedAt);
        // In units of 100 ns: 2 s and 500000000 ns become 20000000 + 5000000 = 25000000.
        captureTime_ = static_cast<REFERENCE_TIME>(paintedAt.tv_sec) * 10000000 + paintedAt.tv_nsec / 100;
        PaintTestPicture(format_.width, format_.height, frameNumber_++, frame);
        painted_->fetch_add(1);
        return true;
    }

    std::optional<REFERENCE_TIME> CaptureTime() const override { return captureTime_; }

private:
    VideoFormat format_;
    // Shared with the device and its other streams; shared ownership keeps it valid for a source
    // that outlives the device.
    std::shared_ptr<std::atomic<std::int64_t>> painted_;
    std::int64_t frameNumber_ = 0;
    // Set by the first call of Next; without meaning before that.
    std::chrono::steady_clock::time_point start_;
    std::optional<REFERENCE_TIME> captureTime_;
};

}  // namespace

VirtualCameraDevice::VirtualCameraDevice(VirtualCamera camera)
    : camera_(std::move(camera)), painted_(std::make_shared<std::atomic<std::int64_t>>(0)) {
    // Reads camera_, not the parameter, whose content has already been moved away.
    for (const auto& [call, result] : camera_.faults) Faults().Set(call, result);
}

// These three read without the lock, because after construction only the pins' current formats
// change.
std::optional<std::u16string> VirtualCameraDevice::FriendlyName() const { return camera_.friendlyName; }
std::optional<std::u16string> VirtualCameraDevice::DevicePath() const { return camera_.devicePath; }
bool VirtualCameraDevice::HasCrossbar() const { return camera_.crossbar; }

std::vector<PinConfig> VirtualCameraDevice::Pins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return camera_.pins;
}

// The format is stored as given, without a comparison with the pin's capabilities. A stream
// already open keeps the format it was opened with.
HRESULT VirtualCameraDevice::ApplyFormat(std::size_t pin, const VideoFormat& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pin >= camera_.pins.size()) return E_INVALIDARG;
    camera_.pins[pin].current = format;
    return S_OK;
}

// The pin must exist: at() throws std::out_of_range for any other index.
VideoFormat VirtualCameraDevice::CurrentFormat(std::size_t pin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return camera_.pins.at(pin).current;
}

std::int64_t VirtualCameraDevice::FramesPainted() const { return painted_->load(); }

std::unique_ptr<FrameSource> VirtualCameraDevice::OpenStream(std::size_t pin, HRESULT* failure) {
    const VideoFormat format = CurrentFormat(pin);
    // A negative height passes, since PaintTestPicture uses its magnitude.
    if (format.width <= 0 || format.height == 0) {
        if (failure != nullptr) *failure = VFW_E_CANNOT_CONNECT;
        return nullptr;
    }
    return std::make_unique<TestPictureSource>(format, painted_);
}

std::shared_ptr<VirtualCameraDevice> VirtualCameraBackend::Add(VirtualCamera camera) {
    auto device = std::make_shared<VirtualCameraDevice>(std::move(camera));
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(device);
    return device;
}

// An index past the end is ignored. The list only gives up its share of the device, so callers
// that still hold it can go on using it.
void VirtualCameraBackend::Remove(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < devices_.size()) devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Returns a copy of the list, so later calls of Add and Remove do not disturb a caller walking
// through it.
std::vector<std::shared_ptr<Device>> VirtualCameraBackend::Devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {devices_.begin(), devices_.end()};
}

// --- the JSON file -----------------------------------------------------------

namespace {

using nlohmann::json;

// A fault in the file, with the place it was found.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Never returns, which lets callers use a value right after their check and lets ParseResult end
// without a return.
[[noreturn]] void Fail(const std::string& place, const std::string& what) {
    throw FileError(place + ": " + what);
}

// The reference points into the parsed document and is valid only as long as that document lives.
const json& Member(const json& object, const char* name, const std::string& place) {
    auto it = object.find(name);
    if (it == object.end()) Fail(place, std::string("\"") + name + "\" is missing");
    return *it;
}

// Both bounds are inclusive. A number written with a fraction, such as 30.0, is not an integer
// here and is refused.
std::int64_t Integer(const json& value, const std::string& place, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) Fail(place, "an integer is expected");
    const std::int64_t n = value.get<std::int64_t>();
    if (n < low || n > high) Fail(place, "out of range " + std::to_string(low) + ".." + std::to_string(high));
    return n;
}

std::u16string Text(const json& value, const std::string& place) {
    if (!value.is_string()) Fail(place, "a text is expected");
    return platform::Utf8ToUtf16(value.get<std::string>());
}

// Refusing unknown keys turns a misspelled optional key into an error instead of a silently used
// default. It also establishes that the value is an object, which the lookups after it rely on.
void CheckKeys(const json& object, const std::string& place, std::initializer_list<const char*> known) {
    if (!object.is_object()) Fail(place, "an object is expected");
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool found = false;
        for (const char* k : known) found = found || it.key() == k;
        if (!found) Fail(place, "unknown key \"" + it.key() + "\"");
    }
}

VideoFormat ParseFormat(const json& value, const std::string& place) {
    CheckKeys(value, place, {"subtype", "width", "height", "interval", "fps", "majorType", "formatType"});
    VideoFormat format;
    const json& subtype = Member(value, "subtype", place);
    const std::string name = subtype.is_string() ? subtype.get<std::string>() : std::string();
    const std::optional<GUID> known = SubtypeFromName(name);
    if (!known) Fail(place + ".subtype", "one of \"RGB24\", \"YUY2\", \"MJPG\" is expected");
    format.subtype = *known;
    format.width = static_cast<std::int32_t>(Integer(Member(value, "width", place), place + ".width", 1, 16384));
    format.height = static_cast<std::int32_t>(Integer(Member(value, "height", place), place + ".height", 1, 16384));
    const bool hasInterval = value.contains("interval");
    const bool hasFps = value.contains("fps");
    // Equal flags mean that both or neither were given. An interval of 0 is allowed and makes the
    // stream run at 30 frames per second.
    if (hasInterval == hasFps) Fail(place, "give either \"interval\" or \"fps\"");
    if (hasInterval) {
        format.interval = Integer(value["interval"], place + ".interval", 0, 1'000'000'000);
    } else {
        const json& fps = value["fps"];
        // Zero is refused before the division below. A rate of 60 gives 166666.67, cut to 166666,
        // which converts back to just over 60; 166667 would fall just below.
        if (!fps.is_number() || fps.get<double>() <= 0 || fps.get<double>() > 1000) {
            Fail(place + ".fps", "a number of frames per second (0..1000] is expected");
        }
        // Truncated, so that the whole frame rate of the interval is the one given.
        format.interval = static_cast<std::int64_t>(10'000'000.0 / fps.get<double>());
    }
    if (value.contains("majorType")) {
        const std::u16string major = Text(value["majorType"], place + ".majorType");
        // Any text other than "video" clears the flag; without the key the default stays. The same
        // holds for formatType below.
        format.video = major == u"video";
    }
    if (value.contains("formatType")) {
        const std::u16string type = Text(value["formatType"], place + ".formatType");
        format.videoInfo = type == u"videoInfo";
    }
    return format;
}

std::vector<VideoFormat> ParseFormats(const json& value, const std::string& place) {
    if (!value.is_array()) Fail(place, "a list is expected");
    std::vector<VideoFormat> formats;
    for (std::size_t i = 0; i < value.size(); ++i) {
        formats.push_back(ParseFormat(value[i], place + "[" + std::to_string(i) + "]"));
    }
    return formats;
}

// In the short form the value is the camera object itself, whose keys ParseCamera has already
// checked; they include keys such as "friendlyName" that the check for a pin would refuse.
PinConfig ParsePin(const json& value, const std::string& place, bool shortForm) {
    PinConfig pin;
    if (!shortForm) {
        CheckKeys(value, place, {"direction", "streamConfig", "current", "capabilities"});
        if (value.contains("direction")) {
            const std::u16string direction = Text(value["direction"], place + ".direction");
            if (direction != u"input" && direction != u"output") {
                Fail(place + ".direction", "\"input\" or \"output\" is expected");
            }
            pin.direction = direction == u"input" ? PINDIR_INPUT : PINDIR_OUTPUT;
        }
        if (value.contains("streamConfig")) {
            if (!value["streamConfig"].is_boolean()) Fail(place + ".streamConfig", "true or false is expected");
            pin.streamConfig = value["streamConfig"].get<bool>();
        }
    }
    if (value.contains("capabilities")) pin.capabilities = ParseFormats(value["capabilities"], place + ".capabilities");
    // An explicit current format wins over the first capability and need not be in the list. Only
    // an input pin may have neither.
    if (value.contains("current")) {
        pin.current = ParseFormat(value["current"], place + ".current");
    } else if (!pin.capabilities.empty()) {
        pin.current = pin.capabilities.front();
    } else if (pin.direction == PINDIR_OUTPUT) {
        Fail(place, "an output pin needs \"current\" or \"capabilities\"");
    }
    return pin;
}

HRESULT ParseResult(const json& value, const std::string& place) {
    if (value.is_number_integer()) return static_cast<HRESULT>(value.get<std::int64_t>());
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        // Base 0 takes the notation from the prefix, so "0x80004005" and "2147500037" give the
        // same code. Trailing characters, empty texts and values above 32 bits fall through to the
        // error.
        const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
        if (end != nullptr && *end == '\0' && !text.empty() && n <= 0xFFFFFFFFull) {
            return static_cast<HRESULT>(static_cast<std::uint32_t>(n));
        }
    }
    Fail(place, "a result code such as \"0x80004005\" is expected");
}

VirtualCamera ParseCamera(const json& value, const std::string& place) {
    CheckKeys(value, place, {"friendlyName", "devicePath", "crossbar", "current", "capabilities", "pins", "faults"});
    VirtualCamera camera;
    if (value.contains("friendlyName")) camera.friendlyName = Text(value["friendlyName"], place + ".friendlyName");
    if (value.contains("devicePath")) camera.devicePath = Text(value["devicePath"], place + ".devicePath");
    if (value.contains("crossbar")) {
        if (!value["crossbar"].is_boolean()) Fail(place + ".crossbar", "true or false is expected");
        camera.crossbar = value["crossbar"].get<bool>();
    }
    if (value.contains("pins")) {
        // The short form's keys describe a single pin, so beside "pins" it would be unclear which
        // pin they belong to.
        if (value.contains("current") || value.contains("capabilities")) {
            Fail(place, "give \"pins\" or \"current\"/\"capabilities\", not both");
        }
        const json& pins = value["pins"];
        if (!pins.is_array()) Fail(place + ".pins", "a list is expected");
        for (std::size_t i = 0; i < pins.size(); ++i) {
            camera.pins.push_back(ParsePin(pins[i], place + ".pins[" + std::to_string(i) + "]", false));
        }
    } else {
        camera.pins.push_back(ParsePin(value, place, true));
    }
    if (value.contains("faults")) {
        const json& faults = value["faults"];
        if (!faults.is_object()) Fail(place + ".faults", "an object is expected");
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            // The call name is taken as written and not checked against a list of known calls; the
            // device's constructor passes it on.
            camera.faults[it.key()] = ParseResult(it.value(), place + ".faults." + it.key());
        }
    }
    return camera;
}

}  // namespace

std::shared_ptr<VirtualCameraBackend> LoadVirtualCameraFile(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error != nullptr) *error = path + ": cannot be read";
        return nullptr;
    }
    std::stringstream content;
    content << file.rdbuf();
    try {
        const json document = json::parse(content.str());
        CheckKeys(document, "top level", {"cameras"});
        const json& cameras = Member(document, "cameras", "top level");
        if (!cameras.is_array()) Fail("cameras", "a list is expected");
        auto backend = std::make_shared<VirtualCameraBackend>();
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            // Devices keep the order of the file. A fault in a later camera drops the whole
            // backend, so a caller never gets part of a file.
            backend->Add(ParseCamera(cameras[i], "cameras[" + std::to_string(i) + "]"));
        }
        return backend;
    } catch (const json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
        std::string what = e.what();
        const auto cut = what.find("] ");
        if (cut != std::string::npos) what.erase(0, cut + 2);
        if (error != nullptr) *error = path + ": " + what;
    } catch (const std::exception& e) {
        if (error != nullptr) *error = path + ": " + e.what();
    }
    // Reached only after one of the handlers above has written the reason.
    return nullptr;
}

}  // namespace dshow
