/*
 * Lists the machine's V4L2 cameras, sets their formats and streams converted pictures from them
 * through memory-mapped driver buffers. V4l2Backend::Devices probes the nodes and builds a
 * V4l2Device from the modes and current format it reads; ApplyFormat and OpenStream later match a
 * layer format to one of those modes and set it on a freshly opened descriptor. OpenStream hands
 * that descriptor to a V4l2FrameSource, whose Start must succeed before Next can deliver. Device
 * calls go through V4l2Io, whose failures are read from errno straight after the call. The
 * device's current format is the state shared between callers, guarded by its mutex.
 */
#include "platform/capture/v4l2/v4l2_backend.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "platform/capture/v4l2/v4l2_convert.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace dshow {

namespace {

// REFERENCE_TIME counts in units of 100 ns, so one second is 10,000,000 of them.
constexpr std::int64_t kTicksPerSecond = 10000000;
// Buffers asked for a stream: enough for the driver to fill one while the
// streaming thread converts another.
constexpr std::uint32_t kBufferCount = 4;
// A poll without frames ends after this and waits again; the stop does not
// depend on it (the wake-up descriptor ends the poll at once).
constexpr int kPollTimeoutMs = 1000;

// Sizes offered for a device that takes any size in a range.
constexpr std::pair<std::uint32_t, std::uint32_t> kCommonSizes[] = {
    {160, 120},  {176, 144},  {320, 240},   {352, 288},   {640, 360},   {640, 480},  {800, 600},
    {1024, 768}, {1280, 720}, {1280, 1024}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
// Frame rates offered for a device that takes any interval in a range.
constexpr std::uint32_t kCommonRatesHz[] = {5, 10, 15, 20, 25, 30, 50, 60};

std::string ErrnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The first character of a pixel format code sits in the lowest byte, so the shift goes upwards:
// 0x56595559 gives the bytes 59 55 59 56 and the text YUYV. Bytes outside printable ASCII become
// '?' to keep the trace readable.
std::string FourCcText(std::uint32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// The driver's text fields have a fixed size; strnlen keeps the read inside the field even when no
// terminating zero is found in it.
std::string FieldText(const __u8* field, std::size_t size) {
    const auto* chars = reinterpret_cast<const char*>(field);
    return std::string(chars, strnlen(chars, size));
}

// The driver's ioctl, tried again when a signal interrupted it.
int Xioctl(V4l2Io& io, int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = io.Ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    // On failure errno is still that of the last try, and callers depend on it to tell the end of
    // an enumeration from a real error.
    return result;
}

// An open device node, closed through the seam.
class NodeFd {
public:
    // A negative fd is accepted, so the result of Open can be wrapped at once and tested through
    // get() afterwards; the destructor then closes nothing. The V4l2Io is held by reference and
    // must outlive this object.
    NodeFd(V4l2Io& io, int fd) : io_(io), fd_(fd) {}
    ~NodeFd() {
        if (fd_ >= 0) (void)io_.Close(fd_);
    }
    // The source is left with -1, so the descriptor has one owner and is closed once.
    NodeFd(NodeFd&& other) noexcept : io_(other.io_), fd_(other.release()) {}
    NodeFd(const NodeFd&) = delete;
    NodeFd& operator=(const NodeFd&) = delete;
    NodeFd& operator=(NodeFd&&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    V4l2Io& io_;
    int fd_;
};

// Layer subtype of a driver pixel format, or nullopt for one that EnumModes must leave out. RGB24
// and BGR24 share a subtype, which is why V4l2Mode carries the driver's pixel format beside the
// layer format.
std::optional<GUID> SubtypeOf(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV: return MEDIASUBTYPE_YUY2;
    case V4L2_PIX_FMT_MJPEG: return MEDIASUBTYPE_MJPG;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: return MEDIASUBTYPE_RGB24;
    default: return std::nullopt;
    }
}

// Converts a frame interval in seconds to ticks, rounded to the nearest by adding half the
// denominator first. 1001/30000 gives (10,010,000,000 + 15,000) / 30,000 = 333,667. A zero on
// either side means no known interval and gives 0, which also keeps the division from dividing by
// zero.
REFERENCE_TIME IntervalTicks(std::uint32_t numerator, std::uint32_t denominator) {
    if (numerator == 0 || denominator == 0) return 0;
    return static_cast<REFERENCE_TIME>((static_cast<std::int64_t>(numerator) * kTicksPerSecond + denominator / 2) /
                                       denominator);
}

// a/b <= c/d for positive fractions.
bool NotAbove(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    // Cross-multiplying avoids rounding, so fractions such as 1/30 and 2/60 compare as equal. The
    // products of two 64-bit values need 128 bits.
    return static_cast<unsigned __int128>(a) * d <= static_cast<unsigned __int128>(c) * b;
}

// Turns a size range into a list: the smallest size, the common sizes that fit, and the largest.
// With stepwise set a common size must also lie a whole number of steps above the minimum on both
// axes. From 160x120 in steps of 16x16, 640x360 is kept (480 and 240 divide by 16) and 320x240 is
// dropped (120 does not).
std::vector<std::pair<std::uint32_t, std::uint32_t>> RangeSizes(const v4l2_frmsize_stepwise& range, bool stepwise) {
    // A step of zero would make the remainder below a division by zero; 1 accepts every size in
    // the range instead.
    const std::uint32_t stepW = std::max<std::uint32_t>(1, range.step_width);
    const std::uint32_t stepH = std::max<std::uint32_t>(1, range.step_height);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{range.min_width, range.min_height}};
    for (const auto& [w, h] : kCommonSizes) {
        if (w < range.min_width || w > range.max_width || h < range.min_height || h > range.max_height) continue;
        if (stepwise && ((w - range.min_width) % stepW != 0 || (h - range.min_height) % stepH != 0)) continue;
        sizes.emplace_back(w, h);
    }
    sizes.emplace_back(range.max_width, range.max_height);
    // Smallest area first, then smallest width. The order also brings equal sizes together, which
    // std::unique needs: the minimum or maximum may itself be a common size, or both may be the
    // same. The products are taken in 64 bits so that large sizes do not wrap.
    std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
        return std::uint64_t{a.first} * a.second < std::uint64_t{b.first} * b.second ||
               (std::uint64_t{a.first} * a.second == std::uint64_t{b.first} * b.second && a.first < b.first);
    });
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

// Intervals as fractions (numerator, denominator), shortest first.
std::vector<std::pair<std::uint32_t, std::uint32_t>> RangeIntervals(const v4l2_frmival_stepwise& range,
                                                                    bool stepwise) {
    const v4l2_fract& low = range.min;
    const v4l2_fract& high = range.max;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals{{low.numerator, low.denominator}};
    // A zero in either bound makes the comparisons below meaningless, so no intervals are
    // returned; EnumModes then offers the size without a rate.
    if (low.numerator == 0 || low.denominator == 0 || high.numerator == 0 || high.denominator == 0) return {};
    for (const std::uint32_t rate : kCommonRatesHz) {
        // 1/rate within [low, high] ...
        if (!NotAbove(low.numerator, low.denominator, 1, rate) || !NotAbove(1, rate, high.numerator, high.denominator)) {
            continue;
        }
        // ... and a whole number of steps above low: (1/rate - low) / step.
        if (stepwise && range.step.numerator != 0 && range.step.denominator != 0) {
            // The subtraction cannot wrap, because the check above has established low <= 1/rate.
            // With low and step both 1/60, rate 30 gives top (60 - 30) * 60 = 1800 and bottom 30 *
            // 60 * 1 = 1800, a whole step, so 1/30 is kept. Rate 50 gives 600 over 3000 and is
            // skipped.
            const unsigned __int128 top = static_cast<unsigned __int128>(low.denominator - std::uint64_t{rate} * low.numerator) *
                                          range.step.denominator;
            const unsigned __int128 bottom =
                static_cast<unsigned __int128>(rate) * low.denominator * range.step.numerator;
            if (bottom == 0 || top % bottom != 0) continue;
        }
        intervals.emplace_back(1, rate);
    }
    intervals.emplace_back(high.numerator, high.denominator);
    // A strict "shorter than", written as the negation of b <= a; std::sort needs a strict order,
    // so equal intervals must not compare as less.
    std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) {
        return !NotAbove(b.first, b.second, a.first, a.second);
    });
    // Compares by value and not by digits, so a bound given as 2/60 and the common rate 1/30 count
    // as one interval.
    intervals.erase(std::unique(intervals.begin(), intervals.end(),
                                [](const auto& a, const auto& b) {
                                    return NotAbove(a.first, a.second, b.first, b.second) &&
                                           NotAbove(b.first, b.second, a.first, a.second);
                                }),
                    intervals.end());
    return intervals;
}

// How the failing calls of one device are worded: "V4L2 'USB Camera' (/dev/video0)".
std::string Label(const std::string& card, const std::string& node) {
    return card.empty() ? "V4L2 " + node : "V4L2 '" + card + "' (" + node + ")";
}

// Traces a failed call with the system's text and returns its result code.
HRESULT TraceFailure(const std::string& label, const char* call, int error) {
    // The error is taken as a parameter because building the text may change errno before it is
    // used.
    Trace(TraceLevel::Error, label + ": " + call + ": " + ErrnoText(error));
    return HresultFromErrno(error);
}

// Every capture mode the driver lists on fd. An enumeration ends with
// EINVAL; any other failure is traced and ends it as well.
std::vector<V4l2Mode> EnumModes(V4l2Io& io, int fd, const std::string& label) {
    // Three nested enumerations: pixel formats, the sizes of each, and the intervals of each size,
    // with one mode for every combination. The order is the driver's for formats, and ModeFor and
    // the fallback in Devices prefer earlier entries. A format for which no size is listed adds no
    // mode.
    std::vector<V4l2Mode> modes;
    for (std::uint32_t f = 0;; ++f) {
        // Each request starts zeroed, since the driver fills the struct in place and values of the
        // previous entry must not be passed back to it.
        v4l2_fmtdesc description{};
        description.index = f;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(io, fd, VIDIOC_ENUM_FMT, &description) < 0) {
            if (errno != EINVAL) (void)TraceFailure(label, "ioctl(VIDIOC_ENUM_FMT)", errno);
            break;
        }
        const std::optional<GUID> subtype = SubtypeOf(description.pixelformat);
        if (!subtype) continue;

        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        for (std::uint32_t s = 0;; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = description.pixelformat;
            if (Xioctl(io, fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) {
                if (errno != EINVAL) (void)TraceFailure(label, "ioctl(VIDIOC_ENUM_FRAMESIZES)", errno);
                break;
            }
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(size.discrete.width, size.discrete.height);
                continue;
            }
            // Continuous and stepwise ranges share the stepwise member; the flag decides whether
            // common sizes must also fall on the driver's steps.
            sizes = RangeSizes(size.stepwise, size.type == V4L2_FRMSIZE_TYPE_STEPWISE);
            break;  // a range is the only entry
        }

        for (const auto& [width, height] : sizes) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
            for (std::uint32_t i = 0;; ++i) {
                v4l2_frmivalenum interval{};
                interval.index = i;
                interval.pixel_format = description.pixelformat;
                interval.width = width;
                interval.height = height;
                if (Xioctl(io, fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0) {
                    if (errno != EINVAL) (void)TraceFailure(label, "ioctl(VIDIOC_ENUM_FRAMEINTERVALS)", errno);
                    break;
                }
                if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    intervals.emplace_back(interval.discrete.numerator, interval.discrete.denominator);
                    continue;
                }
                intervals = RangeIntervals(interval.stepwise, interval.type == V4L2_FRMIVAL_TYPE_STEPWISE);
                break;
            }
            // A size without listed intervals is still offered, without a rate.
            if (intervals.empty()) intervals.emplace_back(0, 0);
            for (const auto& [numerator, denominator] : intervals) {
                V4l2Mode mode;
                mode.format.subtype = *subtype;
                mode.format.width = static_cast<std::int32_t>(width);
                mode.format.height = static_cast<std::int32_t>(height);
                // The ticks are a rounded form for the layer. The exact fraction is stored beside
                // them so that SetMode can give the driver back its own numbers, for example
                // 1001/30000 and not 333667/10000000.
                mode.format.interval = IntervalTicks(numerator, denominator);
                mode.pixelFormat = description.pixelformat;
                mode.intervalNumerator = numerator;
                mode.intervalDenominator = denominator;
                modes.push_back(mode);
            }
        }
    }
    return modes;
}

// The layer format of what the driver reports; the subtype of a pixel format
// the layer does not know is the pixel format's own code.
VideoFormat FormatOf(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                     const v4l2_fract& interval) {
    VideoFormat format;
    // Keeping the unknown format's own code lets the current format be reported truthfully even
    // though EnumModes does not list it. ModeFor finds no mode for such a format, so a stream
    // needs ApplyFormat first.
    format.subtype = SubtypeOf(pixelFormat).value_or(FourCcId(pixelFormat));
    format.width = static_cast<std::int32_t>(width);
    format.height = static_cast<std::int32_t>(height);
    format.interval = IntervalTicks(interval.numerator, interval.denominator);
    return format;
}

// What the driver has granted on fd.
struct Granted {
    V4l2Mode mode;
    std::uint32_t bytesPerLine = 0;
};

// Sets mode on fd (format, then frame interval where the driver takes one)
// and reads back what the driver granted.
HRESULT SetMode(V4l2Io& io, int fd, const std::string& label, const V4l2Mode& mode, Granted* granted) {
    // VIDIOC_S_FMT may succeed with other values than those asked for, so everything stored in
    // granted is taken from the struct after the call. The size is not compared here; that is left
    // to the caller.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<std::uint32_t>(mode.format.width);
    format.fmt.pix.height = static_cast<std::uint32_t>(mode.format.height);
    format.fmt.pix.pixelformat = mode.pixelFormat;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (Xioctl(io, fd, VIDIOC_S_FMT, &format) < 0) return TraceFailure(label, "ioctl(VIDIOC_S_FMT)", errno);
    // The driver may have put another pixel format in place of the one asked for; one without a
    // converter is refused here, before any buffers are set up.
    if (!V4l2FrameConverter::Converts(format.fmt.pix.pixelformat)) {
        Trace(TraceLevel::Error, label + ": ioctl(VIDIOC_S_FMT): the driver granted the pixel format " +
                                     FourCcText(format.fmt.pix.pixelformat) + ", which cannot be converted");
        return VFW_E_INVALIDMEDIATYPE;
    }
    // The line length can exceed the visible width when the driver pads its lines, so the
    // converter gets it from here and does not derive it from the width.
    granted->bytesPerLine = format.fmt.pix.bytesperline;
    // Starts as the interval asked for and is replaced below only by a fraction with no zero in
    // it, so a driver that reports 0/0 does not erase a known rate.
    v4l2_fract interval{mode.intervalNumerator, mode.intervalDenominator};

    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The current parameters are read first, both to learn whether the driver takes an interval
    // and to send its other fields back unchanged with VIDIOC_S_PARM.
    if (Xioctl(io, fd, VIDIOC_G_PARM, &parameters) < 0) {
        // A driver without frame rate control: the mode's interval stands.
        if (errno != EINVAL && errno != ENOTTY) return TraceFailure(label, "ioctl(VIDIOC_G_PARM)", errno);
    } else if ((parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0 && interval.numerator != 0 &&
               interval.denominator != 0) {
        parameters.parm.capture.timeperframe = interval;
        if (Xioctl(io, fd, VIDIOC_S_PARM, &parameters) < 0) return TraceFailure(label, "ioctl(VIDIOC_S_PARM)", errno);
        const v4l2_fract& taken = parameters.parm.capture.timeperframe;
        if (taken.numerator != 0 && taken.denominator != 0) interval = taken;
    } else if (parameters.parm.capture.timeperframe.numerator != 0 &&
               parameters.parm.capture.timeperframe.denominator != 0) {
        interval = parameters.parm.capture.timeperframe;
    }

    granted->mode.format = FormatOf(format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height, interval);
    granted->mode.pixelFormat = format.fmt.pix.pixelformat;
    granted->mode.intervalNumerator = interval.numerator;
    granted->mode.intervalDenominator = interval.denominator;
    return S_OK;
}

// --- the stream ----------------------------------------------------------------

class V4l2FrameSource final : public FrameSource {
public:
    // Takes over the descriptor on which the mode was set. The members are initialised in
    // declaration order, so node_ already holds the descriptor when fd_ copies it.
    V4l2FrameSource(std::shared_ptr<V4l2Io> io, std::string label, NodeFd fd, const Granted& granted)
        : io_(std::move(io)),
          label_(std::move(label)),
          node_(std::move(fd)),
          fd_(node_.get()),
          converter_(granted.mode.pixelFormat, granted.mode.format.width, granted.mode.format.height,
                     granted.bytesPerLine) {}

    // Undoes Start in reverse, as far as it got: streaming off, mappings removed, then the
    // driver's buffers freed with a count of zero. The buffers are released last because the
    // driver may refuse to free them while they are mapped. The body runs before the members are
    // destroyed, so the descriptor is still open here.
    ~V4l2FrameSource() override {
        // After an unplug these calls fail as well; nothing more to do then.
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            (void)Xioctl(*io_, fd_, VIDIOC_STREAMOFF, &type);
        }
        for (const Mapping& mapping : mappings_) (void)io_->Munmap(mapping.address, mapping.length);
        if (requested_) {
            v4l2_requestbuffers release{};
            release.count = 0;
            release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            release.memory = V4L2_MEMORY_MMAP;
            (void)Xioctl(*io_, fd_, VIDIOC_REQBUFS, &release);
        }
        // The node and the wake-up descriptor are closed by their owners.
    }

    // Buffers mapped and queued, streaming on.
    HRESULT Start() {
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) return TraceFailure(label_, "eventfd", errno);
        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (Xioctl(*io_, fd_, VIDIOC_REQBUFS, &request) < 0) return TraceFailure(label_, "ioctl(VIDIOC_REQBUFS)", errno);
        // Set before the count is checked, so that a grant that is too small is also given back.
        requested_ = true;
        // The driver may grant fewer or more buffers than asked for, so the loop below uses its
        // count. With a single buffer it would have none to fill while Next converts.
        if (request.count < 2) {
            Trace(TraceLevel::Error, label_ + ": ioctl(VIDIOC_REQBUFS): only " + std::to_string(request.count) +
                                         " buffer(s) granted");
            return E_OUTOFMEMORY;
        }
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            // Fills in the length and the offset that mmap needs; the same struct then queues the
            // buffer.
            if (Xioctl(*io_, fd_, VIDIOC_QUERYBUF, &buffer) < 0) {
                return TraceFailure(label_, "ioctl(VIDIOC_QUERYBUF)", errno);
            }
            void* address = io_->Mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                      static_cast<off_t>(buffer.m.offset));
            if (address == MAP_FAILED) return TraceFailure(label_, "mmap", errno);
            // Pushed in index order, so that a buffer's driver index is also its position in
            // mappings_, which Next relies on. Recorded before the buffer is queued, so that a
            // failed VIDIOC_QBUF does not leak the mapping.
            mappings_.push_back(Mapping{address, buffer.length});
            if (Xioctl(*io_, fd_, VIDIOC_QBUF, &buffer) < 0) return TraceFailure(label_, "ioctl(VIDIOC_QBUF)", errno);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(*io_, fd_, VIDIOC_STREAMON, &type) < 0) return TraceFailure(label_, "ioctl(VIDIOC_STREAMON)", errno);
        streaming_ = true;
        return S_OK;
    }

    // Blocks until a picture has been converted into frame, and returns false on a stop or a
    // fault. Fault() tells the two apart: it is empty after a stop. Once a fault is set each later
    // call fails at once.
    bool Next(std::vector<std::uint8_t>& frame, const platform::StopToken& token) override {
        if (fault_) return false;
        for (;;) {
            if (token.StopRequested()) return false;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int ready = io_->Poll(fds, 2, kPollTimeoutMs);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Fail("poll", errno);
            }
            // Checked before the camera, so a stop wins even when a picture is ready. The wake-up
            // descriptor is not read afterwards, so it stays readable and later calls also return
            // false.
            if (fds[1].revents != 0) return false;  // woken by the stop
            // Any event on the camera goes on to VIDIOC_DQBUF, error events included, so that the
            // driver's own errno ends up in the fault.
            if (ready == 0 || fds[0].revents == 0) continue;

            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (Xioctl(*io_, fd_, VIDIOC_DQBUF, &buffer) < 0) {
                // The node is opened non-blocking, so an empty queue shows up as EAGAIN and leads
                // back to the poll.
                if (errno == EAGAIN) continue;
                return Fail("ioctl(VIDIOC_DQBUF)", errno);
            }
            // The index comes from the driver and selects a mapping; one outside the list must not
            // be used.
            if (buffer.index >= mappings_.size()) return Fail("ioctl(VIDIOC_DQBUF)", EINVAL);
            const Mapping& mapping = mappings_[buffer.index];
            std::string reason = "the driver marked the buffer as damaged";
            // Conversion happens while the buffer is dequeued, because once it is queued again the
            // driver may overwrite it. The byte count is capped at the mapped length so that the
            // converter is not told of more data than is mapped.
            const bool converted =
                (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 &&
                converter_.Convert(static_cast<const std::uint8_t*>(mapping.address),
                                   std::min<std::size_t>(buffer.bytesused, mapping.length), frame, &reason);
            // Read before VIDIOC_QBUF, which passes the same struct back to the driver and may
            // change it. When Next returns true this is the stamp of the picture in frame, since
            // left-out pictures are followed by another pass.
            captureTime_ = BufferCaptureTime(buffer);
            // Also done for a damaged picture; a buffer that was not returned would be lost to the
            // driver, and after a few of them the stream would stall.
            if (Xioctl(*io_, fd_, VIDIOC_QBUF, &buffer) < 0) return Fail("ioctl(VIDIOC_QBUF)", errno);
            if (converted) return true;
            // A damaged picture is left out; said once per stream.
            if (!reportedDamage_) {
                reportedDamage_ = true;
                Trace(TraceLevel::Warning, label_ + ": picture left out: " + reason);
            }
        }
    }

    // Meant for a thread other than the one waiting in Next: it touches only wake_, which Start
    // has set before OpenStream hands the source out. An eventfd takes writes of exactly eight
    // bytes, hence the 64-bit value.
    void Interrupt() override {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof(one));
    }

    std::optional<REFERENCE_TIME> CaptureTime() const override { return captureTime_; }
    std::optional<StreamFault> Fault() const override { return fault_; }

private:
    struct Mapping {
        void* address;
        std::size_t length;
    };

    // The buffer's kernel stamp in host clock units. Only a CLOCK_MONOTONIC
    // stamp is on the host's clock; a copied or unknown one is no capture
    // time (counted, said once per stream). A stamp taken at the start of
    // exposure (TSTAMP_SRC_SOE) is the capture time as it is. One taken at
    // the end of the frame (TSTAMP_SRC_EOF, what most USB cameras give: the
    // last byte received) is kept as the capture time too, with nothing
    // subtracted: the exposure and transfer time are not known here, and
    // a constant offset per camera is what a recording can live with.
    std::optional<REFERENCE_TIME> BufferCaptureTime(const v4l2_buffer& buffer) {
        if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
            if (!reportedStampType_) {
                reportedStampType_ = true;
                Trace(TraceLevel::Warning, label_ + ": the driver's buffer time stamps are not on the monotonic "
                                                    "clock; pictures are stamped when they are handed on");
            }
            return std::nullopt;
        }
        // Seconds and microseconds to 100 ns units: 12 s and 345,678 us give 120,000,000 +
        // 3,456,780 = 123,456,780.
        return static_cast<REFERENCE_TIME>(buffer.timestamp.tv_sec) * kTicksPerSecond +
               static_cast<REFERENCE_TIME>(buffer.timestamp.tv_usec) * 10;
    }

    // Records the fault that ends the stream and returns false, so that Next can return its result
    // directly. Nothing clears fault_ afterwards; a new stream has to be opened.
    bool Fail(const char* call, int error) {
        std::string text = label_ + ": " + call + ": " + ErrnoText(error);
        if (error == ENODEV) text += " (the camera has gone)";
        Trace(TraceLevel::Error, text);
        fault_ = StreamFault{HresultFromErrno(error), text};
        return false;
    }

    // Declared before node_ so that it is destroyed after it: node_ closes its descriptor through
    // a reference to this object.
    std::shared_ptr<V4l2Io> io_;
    std::string label_;
    NodeFd node_;
    const int fd_;  // node_'s descriptor
    platform::UniqueFd wake_;
    // These two flags tell the destructor which of Start's steps have to be undone.
    bool requested_ = false;
    bool streaming_ = false;
    bool reportedDamage_ = false;
    bool reportedStampType_ = false;
    std::vector<Mapping> mappings_;
    V4l2FrameConverter converter_;
    std::optional<REFERENCE_TIME> captureTime_;
    std::optional<StreamFault> fault_;
};

// --- the real system calls -------------------------------------------------------

class SystemIo final : public V4l2Io {
public:
    std::vector<std::string> DeviceNodes() override {
        // Sorted by number and not by name, so that video2 comes before video10.
        std::vector<std::pair<unsigned long, std::string>> numbered;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // Only "video" followed by at least one digit counts; the length test rejects the bare
            // word, for which all_of would be true on an empty range.
            if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
            if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            numbered.emplace_back(std::stoul(name.substr(5)), it->path().string());
        }
        std::sort(numbered.begin(), numbered.end());
        std::vector<std::string> nodes;
        for (auto& entry : numbered) nodes.push_back(std::move(entry.second));
        return nodes;
    }

    std::vector<std::pair<std::string, std::string>> StableLinks() override {
        std::vector<std::pair<std::string, std::string>> links;
        // The folder order sets the preference, as LinkTo takes the first match. Each folder is
        // sorted by itself because directory order is unspecified, and a node with several links
        // should get the same one each time. A folder that cannot be read adds nothing.
        for (const char* folder : {"/dev/v4l/by-id", "/dev/v4l/by-path"}) {
            std::vector<std::pair<std::string, std::string>> found;
            std::error_code error;
            for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
                 it.increment(error)) {
                std::error_code resolveError;
                // Resolves the link to a full path such as /dev/video0, the form DeviceNodes
                // returns, so that LinkTo can compare plain strings. Links whose target is missing
                // are skipped.
                const std::filesystem::path target = std::filesystem::canonical(it->path(), resolveError);
                if (!resolveError) found.emplace_back(it->path().string(), target.string());
            }
            std::sort(found.begin(), found.end());
            links.insert(links.end(), found.begin(), found.end());
        }
        return links;
    }

    int Open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    void* Mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int Munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
};

// Non-blocking, so that VIDIOC_DQBUF in Next returns EAGAIN and does not hang past a stop;
// close-on-exec, so that a started program does not inherit the camera.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

// The first stable link to node (by-id before by-path), else "".
std::string LinkTo(const std::vector<std::pair<std::string, std::string>>& links, const std::string& node) {
    for (const auto& [link, target] : links) {
        if (target == node) return link;
    }
    return {};
}

}  // namespace

// ENOENT counts as a disconnected device along with ENODEV and ENXIO, because a device node
// disappears from /dev when its camera is unplugged.
HRESULT HresultFromErrno(int error) {
    switch (error) {
    case EBUSY: return E_DEVICE_BUSY;
    case ENODEV:
    case ENXIO:
    case ENOENT: return E_DEVICE_NOT_CONNECTED;
    case ENOMEM: return E_OUTOFMEMORY;
    case EACCES:
    case EPERM: return E_ACCESSDENIED;
    case EINVAL: return E_INVALIDARG;
    default: return E_FAIL;
    }
}

std::shared_ptr<V4l2Io> SystemV4l2Io() { return std::make_shared<SystemIo>(); }

// --- devices -----------------------------------------------------------------------

V4l2Device::V4l2Device(std::shared_ptr<V4l2Io> io, std::string node, std::string card, std::string devicePath,
                       std::vector<V4l2Mode> modes, VideoFormat current)
    : io_(std::move(io)),
      node_(std::move(node)),
      card_(std::move(card)),
      devicePath_(std::move(devicePath)),
      modes_(std::move(modes)),
      current_(current) {}

std::optional<std::u16string> V4l2Device::FriendlyName() const { return platform::Utf8ToUtf16(card_); }
std::optional<std::u16string> V4l2Device::DevicePath() const { return platform::Utf8ToUtf16(devicePath_); }

// A camera has a single pin, number 0. Only current_ needs the lock; the methods here just read
// modes_ after construction.
std::vector<PinConfig> V4l2Device::Pins() const {
    PinConfig pin;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pin.current = current_;
    }
    pin.capabilities.reserve(modes_.size());
    for (const V4l2Mode& mode : modes_) pin.capabilities.push_back(mode.format);
    return {pin};
}

namespace {

// The listed mode for a layer format: the same size and interval, else the
// same size at any interval (the driver then picks the interval).
std::optional<V4l2Mode> ModeFor(const std::vector<V4l2Mode>& modes, const VideoFormat& format) {
    const V4l2Mode* sameSize = nullptr;
    for (const V4l2Mode& mode : modes) {
        if (!(mode.format.subtype == format.subtype) || mode.format.width != format.width ||
            mode.format.height != format.height) {
            continue;
        }
        if (mode.format.interval == format.interval) return mode;
        if (sameSize == nullptr) sameSize = &mode;
    }
    if (sameSize == nullptr) return std::nullopt;
    V4l2Mode mode = *sameSize;
    mode.format.interval = format.interval;
    mode.intervalNumerator = static_cast<std::uint32_t>(format.interval);
    // Expresses the ticks as a fraction of a second, reduced below: 400,000 / 10,000,000 becomes
    // 1/25. An interval that is not positive gets the denominator 0, which makes SetMode leave the
    // rate to the driver and skips the division by the gcd.
    mode.intervalDenominator = format.interval > 0 ? static_cast<std::uint32_t>(kTicksPerSecond) : 0;
    if (mode.intervalDenominator != 0) {
        const std::uint32_t divisor = std::gcd(mode.intervalNumerator, mode.intervalDenominator);
        mode.intervalNumerator /= divisor;
        mode.intervalDenominator /= divisor;
    }
    return mode;
}

}  // namespace

// Sets the mode on a descriptor of its own, closed on return, and stores what the driver granted,
// which may differ from format. On failure current_ keeps its old value. The lock is taken only
// for the final assignment, so readers do not wait for the driver.
HRESULT V4l2Device::ApplyFormat(std::size_t pin, const VideoFormat& format) {
    if (pin != 0) return E_INVALIDARG;
    const std::optional<V4l2Mode> mode = ModeFor(modes_, format);
    if (!mode) return VFW_E_INVALIDMEDIATYPE;
    const std::string label = Label(card_, node_);
    NodeFd fd(*io_, io_->Open(node_, kOpenFlags));
    if (fd.get() < 0) return TraceFailure(label, "open", errno);
    Granted granted;
    const HRESULT hr = SetMode(*io_, fd.get(), label, *mode, &granted);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = granted.mode.format;
    return S_OK;
}

std::unique_ptr<FrameSource> V4l2Device::OpenStream(std::size_t pin, HRESULT* failure) {
    // The reason is optional for the caller. On success *failure is left as it was.
    auto fail = [failure](HRESULT hr) -> std::unique_ptr<FrameSource> {
        if (failure != nullptr) *failure = hr;
        return nullptr;
    };
    if (pin != 0) return fail(E_INVALIDARG);
    VideoFormat current;
    {
        // Works on a copy, so the mutex is not held during the slow device calls below.
        std::lock_guard<std::mutex> lock(mutex_);
        current = current_;
    }
    const std::string label = Label(card_, node_);
    // Opened before the mode is looked up: a camera listed as busy has no modes, and looking first
    // would report a bad media type where E_DEVICE_BUSY is the real reason.
    NodeFd fd(*io_, io_->Open(node_, kOpenFlags));
    if (fd.get() < 0) return fail(TraceFailure(label, "open", errno));
    const std::optional<V4l2Mode> mode = ModeFor(modes_, current);
    if (!mode) return fail(VFW_E_INVALIDMEDIATYPE);
    // The format is set again on this descriptor: another program may have
    // changed it since it was applied.
    Granted granted;
    HRESULT hr = SetMode(*io_, fd.get(), label, *mode, &granted);
    if (FAILED(hr)) return fail(hr);
    // Callers size their pictures by the current format, so another size cannot be passed on
    // silently. A different interval is accepted.
    if (granted.mode.format.width != current.width || granted.mode.format.height != current.height) {
        Trace(TraceLevel::Error, label + ": ioctl(VIDIOC_S_FMT): the driver granted " +
                                     std::to_string(granted.mode.format.width) + " x " +
                                     std::to_string(granted.mode.format.height) + " in place of " +
                                     std::to_string(current.width) + " x " + std::to_string(current.height));
        return fail(VFW_E_INVALIDMEDIATYPE);
    }
    // From here the source owns the descriptor and fd is empty. If Start fails, destroying the
    // source releases the buffers and closes the node.
    auto source = std::make_unique<V4l2FrameSource>(io_, label, std::move(fd), granted);
    hr = source->Start();
    if (FAILED(hr)) return fail(hr);
    return source;
}

V4l2Backend::V4l2Backend(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

// Every call probes all nodes again and builds new device objects. A node that fails is traced and
// passed over, so one bad device does not hide the others.
std::vector<std::shared_ptr<Device>> V4l2Backend::Devices() {
    std::vector<std::shared_ptr<Device>> devices;
    const std::vector<std::pair<std::string, std::string>> links = io_->StableLinks();
    for (const std::string& node : io_->DeviceNodes()) {
        NodeFd fd(*io_, io_->Open(node, kOpenFlags));
        if (fd.get() < 0) {
            // Kept at once, because building the label and the trace text may overwrite errno.
            const int error = errno;
            // A node gone since the listing is no fault.
            if (error == ENOENT || error == ENODEV) continue;
            (void)TraceFailure(Label("", node), "open", error);
            // A camera that another program holds exclusively keeps its
            // identity, without modes, so that its system is not handed to
            // another camera; using it then fails as busy.
            const std::string link = LinkTo(links, node);
            // Without a stable link there is nothing to recognise the camera by, as its card name
            // cannot be read, so it is left out.
            if (error == EBUSY && !link.empty()) {
                devices.push_back(std::make_shared<V4l2Device>(io_, node, "", link, std::vector<V4l2Mode>{},
                                                               VideoFormat{}));
            }
            continue;
        }
        v4l2_capability capability{};
        if (Xioctl(*io_, fd.get(), VIDIOC_QUERYCAP, &capability) < 0) {
            const int error = errno;
            (void)TraceFailure(Label("", node), "ioctl(VIDIOC_QUERYCAP)", error);
            continue;
        }
        // One camera can have several nodes. The capabilities field covers the whole device, while
        // device_caps covers just this node, so it is preferred when the driver says it is filled
        // in; otherwise a camera's metadata node could pass for a capture node.
        const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                                         : capability.capabilities;
        // Metadata, output and radio nodes are not cameras here.
        if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) continue;
        const std::string card = FieldText(capability.card, sizeof(capability.card));
        const std::string bus = FieldText(capability.bus_info, sizeof(capability.bus_info));
        const std::string label = Label(card, node);

        std::vector<V4l2Mode> modes = EnumModes(*io_, fd.get(), label);
        VideoFormat current;
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(*io_, fd.get(), VIDIOC_G_FMT, &format) < 0) {
            (void)TraceFailure(label, "ioctl(VIDIOC_G_FMT)", errno);
            // Without a current format the first mode stands for it.
            if (!modes.empty()) current = modes.front().format;
        } else {
            v4l2_streamparm parameters{};
            parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // Stays 0/0 when the driver cannot report a rate, and FormatOf turns that into an
            // interval of 0.
            v4l2_fract interval{0, 0};
            if (Xioctl(*io_, fd.get(), VIDIOC_G_PARM, &parameters) == 0) interval = parameters.parm.capture.timeperframe;
            current = FormatOf(format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height, interval);
        }

        std::string devicePath = LinkTo(links, node);
        // With no stable link the card name and bus text identify the camera; the node number is
        // left out because it can change when devices are plugged in again.
        if (devicePath.empty()) devicePath = card + " (" + bus + ")";
        devices.push_back(std::make_shared<V4l2Device>(io_, node, card, devicePath, std::move(modes), current));
    }
    return devices;
}

}  // namespace dshow
