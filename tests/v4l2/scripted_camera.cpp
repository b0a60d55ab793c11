/*
 * Plays V4L2 cameras in memory behind open, ioctl, mmap and poll calls, so capture code can run
 * without hardware. Plug adds a device; Open ties a descriptor to it, and the ioctls then set the
 * format, allocate and queue buffers and start the stream. Frames fall due by the steady clock,
 * Poll reports them and VIDIOC_DQBUF copies the picture into the oldest queued buffer. Tests steer
 * this from outside with unplugging, stalls and failure rules. All shared state is under mutex_,
 * and methods ending in Locked expect the caller to hold it.
 */
#include "tests/v4l2/scripted_camera.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/capture/virtual/virtual_camera.h"
#include "tests/support/jpeg_check.h"

namespace v4l2_test {

namespace {

// A mapping offset is only a token for the buffer index: VIDIOC_QUERYBUF gives buffer 2 the offset
// 8192, and Mmap divides it back to 2. Buffers may therefore be larger than the step.
constexpr off_t kBufferOffsetStep = 4096;

// Used for when frames fall due; the time stamps on the frames come from TimeStampTicks.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// These strings are the keys under which FailCall rules are looked up. Requests not listed share
// the key "unknown".
const char* IoctlName(unsigned long request) {
    switch (request) {
    case VIDIOC_QUERYCAP: return "VIDIOC_QUERYCAP";
    case VIDIOC_ENUM_FMT: return "VIDIOC_ENUM_FMT";
    case VIDIOC_ENUM_FRAMESIZES: return "VIDIOC_ENUM_FRAMESIZES";
    case VIDIOC_ENUM_FRAMEINTERVALS: return "VIDIOC_ENUM_FRAMEINTERVALS";
    case VIDIOC_G_FMT: return "VIDIOC_G_FMT";
    case VIDIOC_S_FMT: return "VIDIOC_S_FMT";
    case VIDIOC_G_PARM: return "VIDIOC_G_PARM";
    case VIDIOC_S_PARM: return "VIDIOC_S_PARM";
    case VIDIOC_REQBUFS: return "VIDIOC_REQBUFS";
    case VIDIOC_QUERYBUF: return "VIDIOC_QUERYBUF";
    case VIDIOC_QBUF: return "VIDIOC_QBUF";
    case VIDIOC_DQBUF: return "VIDIOC_DQBUF";
    case VIDIOC_STREAMON: return "VIDIOC_STREAMON";
    case VIDIOC_STREAMOFF: return "VIDIOC_STREAMOFF";
    default: return "unknown";
    }
}

void CopyField(__u8* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    // Copies at most size - 1 bytes, so the zeroed field keeps a terminating NUL: a 32-byte card
    // field holds 31 characters.
    std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

// A YUYV row of 640 pixels takes 1280 + 32 = 1312 bytes. Formats without fixed rows give 0, which
// VIDIOC_S_FMT uses to choose another image size.
std::uint32_t BytesPerLine(std::uint32_t pixelFormat, std::uint32_t width) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV: return width * 2 + 32;  // padded rows, as some drivers have them
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: return width * 3;
    default: return 0;
    }
}

std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

}  // namespace

// Paints one picture and converts it to the asked format; any format but MJPEG, RGB24 and BGR24 is
// written as YUYV. For the uncompressed formats bytesPerLine must hold a full row of pixels, and
// bytes beyond that stay 0. MJPEG ignores it.
std::vector<std::uint8_t> TestPictureAs(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t bytesPerLine, bool jpegWithoutHuffmanTables) {
    std::vector<std::uint8_t> bgr;
    dshow::PaintTestPicture(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 0, bgr);
    // Source rows are padded to a multiple of 4 bytes: a width of 638 gives 1914, rounded up to
    // 1916.
    const std::size_t stride = (width * 3 + 3) & ~3u;
    // Top-down R, G, B.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        // The source is read from its last row upwards, which turns the bottom-up picture the
        // right way round.
        const std::uint8_t* from = bgr.data() + stride * (height - 1 - y);
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* to = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            to[0] = from[x * 3 + 2];
            to[1] = from[x * 3 + 1];
            to[2] = from[x * 3 + 0];
        }
    }
    if (pixelFormat == V4L2_PIX_FMT_MJPEG) {
        std::vector<std::uint8_t> jpeg =
            testing_support::EncodeJpeg(rgb.data(), static_cast<int>(width), static_cast<int>(height), 90);
        return jpegWithoutHuffmanTables ? testing_support::WithoutHuffmanTables(jpeg) : jpeg;
    }
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(bytesPerLine) * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = picture.data() + static_cast<std::size_t>(y) * bytesPerLine;
        const std::uint8_t* source = rgb.data() + static_cast<std::size_t>(y) * width * 3;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t r = source[x * 3], g = source[x * 3 + 1], b = source[x * 3 + 2];
            if (pixelFormat == V4L2_PIX_FMT_RGB24) {
                row[x * 3] = r, row[x * 3 + 1] = g, row[x * 3 + 2] = b;
            } else if (pixelFormat == V4L2_PIX_FMT_BGR24) {
                row[x * 3] = b, row[x * 3 + 1] = g, row[x * 3 + 2] = r;
            } else {
                // YUYV, BT.601 limited range: Y per pixel, U and V per pair.
                row[x * 2] = Clamp(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256);
                if (x % 2 == 0) {
                    // Chroma is not averaged over the pair: U comes from the even pixel and V from
                    // the odd one. For grey the factors cancel out and both are 128.
                    row[x * 2 + 1] = Clamp(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256);
                } else {
                    row[x * 2 + 1] = Clamp(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256);
                }
            }
        }
    }
    return picture;
}

// State of one plugged camera. It stays in the list after an unplug, because open descriptors
// still point to it and its frames still count.
struct ScriptedIo::Device {
    ScriptedCamera camera;
    bool plugged = true;
    bool stalled = false;
    // Total of delivered frames at which the camera goes; negative means it stays.
    int unplugAfter = -1;
    // Keyed by "open", "mmap" or the name of an ioctl request.
    std::map<std::string, Rule> rules;
    v4l2_pix_format current{};
    v4l2_fract interval{1, 30};
    int owner = -1;  // the descriptor that holds the buffers
    bool streaming = false;
    std::vector<std::vector<std::uint8_t>> buffers;
    // Buffer indexes waiting to be filled, oldest first.
    std::deque<std::uint32_t> queued;
    std::vector<std::uint8_t> picture;
    // Not reset by VIDIOC_STREAMON, so sequence numbers and time stamps run on when a stream is
    // restarted.
    std::int64_t frames = 0;
    std::int64_t nextDueMs = 0;

    const ScriptedFormat* FormatOf(std::uint32_t pixelFormat) const {
        for (const ScriptedFormat& f : camera.formats) {
            if (f.pixelFormat == pixelFormat) return &f;
        }
        return nullptr;
    }
    // The intervals of a size, discrete ones listed; a range as its ends.
    std::vector<v4l2_fract> IntervalsOf(const ScriptedFormat& f, std::uint32_t w, std::uint32_t h) const {
        if (f.range) return f.rangeIntervals;
        for (const ScriptedSize& s : f.sizes) {
            if (s.width != w || s.height != h) continue;
            // Only the two ends of a range can be matched by VIDIOC_S_PARM; any other interval
            // falls back to the minimum.
            if (s.range) return {s.range->min, s.range->max};
            return s.intervals;
        }
        return {};
    }
};

ScriptedIo::ScriptedIo() = default;
ScriptedIo::~ScriptedIo() = default;

// In units of 100 ns, starting at 1000 s. Frame 3 at a period of 33 ms gives (1000000 + 99) *
// 10000 = 10000990000. The real clock plays no part, so a test can work out the stamp it expects.
std::int64_t ScriptedIo::TimeStampTicks(const ScriptedCamera& camera, std::int64_t frame) {
    return (1000 * std::int64_t{1000} + frame * camera.framePeriodMs) * 10000;
}

// Gives the camera a current format before any VIDIOC_S_FMT: the first format with its first size,
// or the smallest one of a range. The device is built without the lock, as no other thread can see
// it until it is in the list.
void ScriptedIo::Plug(ScriptedCamera camera) {
    auto device = std::make_unique<Device>();
    device->camera = std::move(camera);
    if (!device->camera.formats.empty()) {
        const ScriptedFormat& f = device->camera.formats.front();
        device->current.pixelformat = f.pixelFormat;
        if (f.range) {
            device->current.width = f.range->min_width;
            device->current.height = f.range->min_height;
        } else if (!f.sizes.empty()) {
            device->current.width = f.sizes.front().width;
            device->current.height = f.sizes.front().height;
        }
        const auto intervals = device->IntervalsOf(f, device->current.width, device->current.height);
        // Without listed intervals the default of 1/30 stays.
        if (!intervals.empty()) device->interval = intervals.front();
        device->current.bytesperline = BytesPerLine(f.pixelFormat, device->current.width);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(std::move(device));
}

void ScriptedIo::Unplug(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_) {
        if (d->camera.node == node) d->plugged = false;
    }
    changed_.notify_all();
}

// The count runs from plugging in, not from this call: with 3 frames already delivered, a value of
// 5 allows two more.
void ScriptedIo::UnplugAfterFrames(const std::string& node, int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_) {
        if (d->camera.node == node && d->plugged) d->unplugAfter = frames;
    }
}

// The camera stays plugged in and accepts calls, but VIDIOC_DQBUF gives EAGAIN and Poll reports
// nothing for it.
void ScriptedIo::Stall(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_) {
        if (d->camera.node == node) d->stalled = true;
    }
}

void ScriptedIo::AddLink(const std::string& link, const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.emplace_back(link, node);
}

// With skip 2 and times 1, two calls pass, the third fails with error and later ones pass again. A
// negative times fails without end. A new rule for the same call replaces the old one, and the
// camera must be plugged in already.
void ScriptedIo::FailCall(const std::string& node, const std::string& call, int error, int skip, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_) {
        if (d->camera.node == node && d->plugged) d->rules[call] = Rule{error, skip, times};
    }
}

int ScriptedIo::OpenDescriptors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(descriptors_.size());
}

int ScriptedIo::MappedBuffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
}

int ScriptedIo::PollCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pollCalls_;
}

std::int64_t ScriptedIo::FramesDelivered(const std::string& node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t frames = 0;
    for (const auto& d : devices_) {
        // A node plugged in again has more than one entry; their frames are added up.
        if (d->camera.node == node) frames += d->frames;
    }
    return frames;
}

// True once a Poll call has found nothing ready. The count goes up just before the system call, so
// that thread may be about to wait instead of waiting already.
bool ScriptedIo::WaitForPollInProgress(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return pollsInProgress_ > 0; });
}

std::vector<std::string> ScriptedIo::DeviceNodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> nodes;
    for (const auto& d : devices_) {
        if (d->plugged) nodes.push_back(d->camera.node);
    }
    return nodes;
}

// A link shows only while a camera is plugged in at its node, so it may be added before Plug and
// returns after a new one.
std::vector<std::pair<std::string, std::string>> ScriptedIo::StableLinks() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [link, node] : links_) {
        for (const auto& d : devices_) {
            if (d->plugged && d->camera.node == node) links.emplace_back(link, node);
        }
    }
    return links;
}

// Null for a descriptor that is closed or does not belong to a scripted camera; Poll uses this to
// pick out the real ones.
ScriptedIo::Device* ScriptedIo::DeviceOfLocked(int fd) {
    auto it = descriptors_.find(fd);
    return it == descriptors_.end() ? nullptr : it->second;
}

// Counts the call against its rule, so it must run exactly once per call. When it returns true,
// errno is set and the caller only has to return its failure value.
bool ScriptedIo::TakeFaultLocked(Device& device, const std::string& call) {
    auto it = device.rules.find(call);
    if (it == device.rules.end()) return false;
    Rule& rule = it->second;
    if (rule.skip > 0) {
        --rule.skip;
        return false;
    }
    if (rule.times == 0) return false;
    if (rule.times > 0) --rule.times;
    errno = rule.error;
    return true;
}

int ScriptedIo::Open(const std::string& path, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_) {
        if (!d->plugged || d->camera.node != path) continue;
        if (TakeFaultLocked(*d, "open")) return -1;
        // Numbers are not used twice, so a stale descriptor gets EBADF and does not reach a camera
        // opened later.
        const int fd = nextDescriptor_++;
        descriptors_[fd] = d.get();
        return fd;
    }
    errno = ENOENT;
    return -1;
}

int ScriptedIo::Close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = DeviceOfLocked(fd);
    if (device == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Closing the descriptor that holds the buffers releases them.
    if (device->owner == fd) {
        // Pointers handed out by Mmap point into these buffers and must not be used after this.
        device->owner = -1;
        device->streaming = false;
        device->queued.clear();
        device->buffers.clear();
    }
    descriptors_.erase(fd);
    return 0;
}

int ScriptedIo::Ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = DeviceOfLocked(fd);
    if (device == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The camera goes when the driver would have handed out the next frame.
    if (request == VIDIOC_DQBUF && device->unplugAfter >= 0 && device->frames >= device->unplugAfter) {
        // With a limit of 5, five frames can be dequeued and the next VIDIOC_DQBUF gets ENODEV.
        device->plugged = false;
    }
    // Checked before the rules, so calls to a missing camera do not use up any skips or failures.
    if (!device->plugged) {
        errno = ENODEV;
        return -1;
    }
    // An injected failure leaves the device as it was, because the request is not carried out.
    if (TakeFaultLocked(*device, IoctlName(request))) return -1;
    const int result = IoctlLocked(*device, request, argument);
    if (result == 0 && request == VIDIOC_REQBUFS && static_cast<v4l2_requestbuffers*>(argument)->count > 0) {
        // Set here because IoctlLocked does not get the descriptor. Close needs it to know whose
        // closing frees the buffers.
        device->owner = fd;
    }
    return result;
}

// Carries out one request on a camera that is plugged in. Returns 0, or -1 with errno set, as the
// system call does.
int ScriptedIo::IoctlLocked(Device& d, unsigned long request, void* argument) {
    auto fail = [](int error) {
        errno = error;
        return -1;
    };
    const ScriptedCamera& camera = d.camera;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(argument);
        std::memset(cap, 0, sizeof(*cap));
        CopyField(cap->driver, sizeof(cap->driver), "uvcvideo");
        CopyField(cap->card, sizeof(cap->card), camera.card);
        CopyField(cap->bus_info, sizeof(cap->bus_info), camera.busInfo);
        cap->device_caps = camera.deviceCaps;
        // The physical device can do more than this node.
        cap->capabilities = camera.deviceCaps | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<v4l2_fmtdesc*>(argument);
        // EINVAL past the last index is how a V4L2 enumeration ends; callers count up until they
        // get it.
        if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= camera.formats.size()) return fail(EINVAL);
        desc->pixelformat = camera.formats[desc->index].pixelFormat;
        desc->flags = desc->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(argument);
        const ScriptedFormat* f = d.FormatOf(size->pixel_format);
        if (f == nullptr) return fail(EINVAL);
        if (f->range) {
            // A range is a single entry, so only index 0 exists.
            if (size->index != 0) return fail(EINVAL);
            // Steps of 1 in both directions mean every size in the range is possible, which V4L2
            // calls continuous.
            const bool stepwise = f->range->step_width > 1 || f->range->step_height > 1;
            size->type = stepwise ? V4L2_FRMSIZE_TYPE_STEPWISE : V4L2_FRMSIZE_TYPE_CONTINUOUS;
            size->stepwise = *f->range;
            return 0;
        }
        if (size->index >= f->sizes.size()) return fail(EINVAL);
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = f->sizes[size->index].width;
        size->discrete.height = f->sizes[size->index].height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(argument);
        const ScriptedFormat* f = d.FormatOf(iv->pixel_format);
        if (f == nullptr) return fail(EINVAL);
        if (!f->range) {
            for (const ScriptedSize& s : f->sizes) {
                if (s.width != iv->width || s.height != iv->height) continue;
                if (s.range) {
                    if (iv->index != 0) return fail(EINVAL);
                    iv->type = V4L2_FRMIVAL_TYPE_STEPWISE;
                    iv->stepwise = *s.range;
                    return 0;
                }
                if (iv->index >= s.intervals.size()) return fail(EINVAL);
                iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                iv->discrete = s.intervals[iv->index];
                return 0;
            }
            return fail(EINVAL);
        }
        // For a format with a size range the same intervals are offered whatever the width and
        // height.
        if (iv->index >= f->rangeIntervals.size()) return fail(EINVAL);
        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        iv->discrete = f->rangeIntervals[iv->index];
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        format->fmt.pix = d.current;
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        // The buffers were allocated for the current image size, so the format is fixed until they
        // are released.
        if (!d.buffers.empty()) return fail(EBUSY);
        const ScriptedFormat* f = d.FormatOf(format->fmt.pix.pixelformat);
        // An unknown format is replaced, not refused, so the caller has to read back what it got.
        // The camera needs at least one format for this.
        if (f == nullptr) f = &camera.formats.front();
        std::pair<std::uint32_t, std::uint32_t> size{format->fmt.pix.width, format->fmt.pix.height};
        if (f->range) {
            // In a range of 160 to 1920, a width of 2560 becomes 1920.
            size.first = std::clamp(size.first, f->range->min_width, f->range->max_width);
            size.second = std::clamp(size.second, f->range->min_height, f->range->max_height);
        } else {
            bool listed = false;
            for (const ScriptedSize& s : f->sizes) listed = listed || (s.width == size.first && s.height == size.second);
            // A size not in the list is replaced by the first one listed.
            if (!listed) size = {f->sizes.front().width, f->sizes.front().height};
        }
        // Looked up by the size already adjusted above; lets a script grant a size other than the
        // one its lists promise.
        if (auto it = camera.grantedSizes.find(size); it != camera.grantedSizes.end()) size = it->second;
        v4l2_pix_format& pix = d.current;
        pix = v4l2_pix_format{};
        pix.pixelformat = f->pixelFormat;
        pix.width = size.first;
        pix.height = size.second;
        pix.field = V4L2_FIELD_NONE;
        pix.bytesperline = BytesPerLine(f->pixelFormat, size.first);
        // YUYV at 640x480 takes 1312 * 480 = 629760 bytes. MJPEG has no row length and gets room
        // for 3 bytes per pixel, 921600.
        pix.sizeimage = pix.bytesperline != 0 ? pix.bytesperline * size.second : size.first * size.second * 3;
        format->fmt.pix = pix;
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* parm = static_cast<v4l2_streamparm*>(argument);
        if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        if (request == VIDIOC_S_PARM) {
            const ScriptedFormat* f = d.FormatOf(d.current.pixelformat);
            const std::vector<v4l2_fract> intervals =
                f != nullptr ? d.IntervalsOf(*f, d.current.width, d.current.height) : std::vector<v4l2_fract>{};
            const v4l2_fract asked = parm->parm.capture.timeperframe;
            // The driver takes a listed interval, else its first.
            v4l2_fract taken = intervals.empty() ? d.interval : intervals.front();
            for (const v4l2_fract& i : intervals) {
                // Compares the fractions by cross-multiplying, so 2/60 matches 1/30 (1 * 60 == 2 *
                // 30). In 64 bits the products cannot overflow.
                if (std::uint64_t{i.numerator} * asked.denominator == std::uint64_t{asked.numerator} * i.denominator) {
                    taken = i;
                }
            }
            // Only reported back: the pace of the frames comes from the camera's framePeriodMs.
            d.interval = taken;
        }
        std::memset(&parm->parm, 0, sizeof(parm->parm));
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = d.interval;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* request = static_cast<v4l2_requestbuffers*>(argument);
        if (request->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
        if (request->count == 0) {
            // The stream has to be stopped before its buffers can be released.
            if (d.streaming) return fail(EBUSY);
            d.buffers.clear();
            d.queued.clear();
            d.owner = -1;
            return 0;
        }
        if (!d.buffers.empty()) return fail(EBUSY);
        // At most 4 buffers are granted, whatever was asked, so the caller must go by the count
        // written back.
        request->count = std::min<std::uint32_t>(request->count, 4);
        // Sized by sizeimage, which is 0 until VIDIOC_S_FMT has been called.
        d.buffers.assign(request->count, std::vector<std::uint8_t>(d.current.sizeimage));
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= d.buffers.size()) return fail(EINVAL);
        buffer->length = static_cast<std::uint32_t>(d.buffers[buffer->index].size());
        buffer->m.offset = static_cast<std::uint32_t>(buffer->index * kBufferOffsetStep);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= d.buffers.size()) return fail(EINVAL);
        // Allowed before VIDIOC_STREAMON, which keeps the queue, so buffers queued early are ready
        // for the first frame.
        d.queued.push_back(buffer->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        // Does not wait: a stopped or stalled stream, an empty queue and a frame not yet due all
        // give EAGAIN.
        if (!d.streaming || d.stalled || d.queued.empty() || NowMs() < d.nextDueMs) return fail(EAGAIN);
        const std::uint32_t index = d.queued.front();
        d.queued.pop_front();
        std::vector<std::uint8_t>& memory = d.buffers[index];
        // A picture larger than the buffer is cut. A JPEG is usually smaller, and bytesused tells
        // the reader where it ends.
        const std::size_t used = std::min(memory.size(), d.picture.size());
        std::memcpy(memory.data(), d.picture.data(), used);
        buffer->index = index;
        buffer->bytesused = static_cast<std::uint32_t>(used);
        buffer->flags = camera.timestampFlags;
        const std::int64_t ticks = TimeStampTicks(camera, d.frames);
        buffer->timestamp.tv_sec = ticks / 10000000;
        // Ticks of 100 ns become microseconds: 10000990000 gives 1000 s and 99000 us.
        buffer->timestamp.tv_usec = (ticks % 10000000) / 10;
        buffer->sequence = static_cast<std::uint32_t>(d.frames);
        ++d.frames;
        // Counted from the due time, not from now, so a late reader does not slow the camera. If a
        // frame due at 100 with a period of 33 is fetched at 150, the next was due at 133 and can
        // be had at once.
        d.nextDueMs += camera.framePeriodMs;
        return 0;
    }
    case VIDIOC_STREAMON:
        if (d.buffers.empty()) return fail(EINVAL);
        // Painted once per start, as the format cannot change while buffers exist; the frames of a
        // stream all show this picture.
        RenderLocked(d);
        d.streaming = true;
        d.nextDueMs = NowMs() + camera.framePeriodMs;
        return 0;
    case VIDIOC_STREAMOFF:
        d.streaming = false;
        // Buffers still queued are forgotten and have to be queued again before the next start.
        d.queued.clear();
        return 0;
    default: return fail(ENOTTY);
    }
}

void ScriptedIo::RenderLocked(Device& d) {
    d.picture = TestPictureAs(d.current.pixelformat, d.current.width, d.current.height, d.current.bytesperline,
                              d.camera.mjpegWithoutHuffmanTables);
}

// Maps nothing: it returns the address of the buffer's own memory, where VIDIOC_DQBUF writes the
// frames. The pointer holds until the buffers are released by VIDIOC_REQBUFS with count 0 or by
// closing their owner.
void* ScriptedIo::Mmap(std::size_t length, int, int, int fd, off_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = DeviceOfLocked(fd);
    if (device == nullptr) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (!device->plugged) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    if (TakeFaultLocked(*device, "mmap")) return MAP_FAILED;
    const std::size_t index = static_cast<std::size_t>(offset / kBufferOffsetStep);
    if (index >= device->buffers.size() || length > device->buffers[index].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    ++mapped_;
    return device->buffers[index].data();
}

// Only lowers the count that MappedBuffers reports; the memory belongs to the device and stays.
int ScriptedIo::Munmap(void*, std::size_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    --mapped_;
    return 0;
}

// Returns the poll events of one camera. When a frame is still to come, dueInMs is lowered to the
// time left; a stopped, stalled or unqueued camera leaves it alone and does not shorten the wait.
short ScriptedIo::ReadinessLocked(Device& d, std::int64_t nowMs, std::int64_t* dueInMs) {
    // An unplugged camera is ready at once, so a waiting reader wakes and meets ENODEV on its next
    // ioctl.
    if (!d.plugged) return POLLERR | POLLHUP;
    if (!d.streaming || d.stalled || d.queued.empty()) return 0;
    if (nowMs >= d.nextDueMs) return POLLIN;
    *dueInMs = std::min(*dueInMs, d.nextDueMs - nowMs);
    return 0;
}

// Serves scripted and real descriptors in one call. The scripted ones are checked first; if none
// is ready, the real ones are polled for at most the time until the next frame, and then the
// scripted ones are checked again. With a timeout of 1000 and a frame due in 20 ms the wait is 20
// ms.
int ScriptedIo::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    std::vector<pollfd> real;
    std::vector<nfds_t> realIndex;
    // Reads devices and descriptors, so it may be called only with mutex_ held, as both calls
    // below do.
    auto scripted = [&](std::int64_t* dueInMs) {
        int ready = 0;
        const std::int64_t now = NowMs();
        for (nfds_t i = 0; i < count; ++i) {
            Device* d = DeviceOfLocked(fds[i].fd);
            if (d == nullptr) continue;
            fds[i].revents = ReadinessLocked(*d, now, dueInMs);
            if (fds[i].revents != 0) ++ready;
        }
        return ready;
    };
    // No limit becomes INT32_MAX milliseconds, so that a due time can still lower it.
    std::int64_t dueInMs = timeoutMs < 0 ? INT32_MAX : timeoutMs;
    int ready = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pollCalls_;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            if (DeviceOfLocked(fds[i].fd) == nullptr) {
                real.push_back(fds[i]);
                realIndex.push_back(i);
            }
        }
        ready = scripted(&dueInMs);
        // Raised under the lock and before the wait, so WaitForPollInProgress cannot miss it. The
        // wait itself runs without the lock, which leaves other threads free to unplug or queue.
        if (ready == 0) ++pollsInProgress_;
    }
    if (ready == 0) changed_.notify_all();
    // The real descriptors wait until the next frame is due (or not at all).
    const int realReady = ::poll(real.data(), real.size(), ready > 0 ? 0 : static_cast<int>(dueInMs));
    // Kept because taking the lock may change errno.
    const int savedErrno = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready == 0) --pollsInProgress_;
    if (realReady < 0) {
        errno = savedErrno;
        return -1;
    }
    // real holds copies, so the results go back to the places the entries came from.
    for (std::size_t i = 0; i < real.size(); ++i) fds[realIndex[i]].revents = real[i].revents;
    if (ready == 0) {
        std::int64_t ignored = INT32_MAX;
        // A frame may have fallen due or a camera been unplugged during the wait. The time left no
        // longer matters here.
        ready = scripted(&ignored);
    }
    return ready + realReady;
}

}  // namespace v4l2_test
