/*
 * Picks one of the formats a camera offers and sets it on the device. Both
 * EnumSupportedCameraFormats overloads find the video pin, then let WalkCapabilities run twice
 * over its capabilities, first without MJPG and then with it, while a callback measures each one
 * against a target. The best distance is kept across both passes and only a strictly smaller one
 * replaces it, so MJPG is taken only where it comes closer than the other formats. Each
 * improvement is set on the device at once, so the last one accepted is the one in force when the
 * walk ends.
 */
#include "directshow/format_negotiation.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "directshow/video_channel.h"
#include "driver/driver_state.h"
#include "platform/text.h"
#include "resources/string_table.h"

using namespace dshow;

namespace {

// Frame intervals are in units of 100 ns, so an interval of 400000 means 25 frames per second.
constexpr std::int64_t kTicksPerSecond = 10000000;
// The starting value for the best distance; any smaller distance replaces it.
constexpr std::int64_t kNoDistance = std::numeric_limits<std::int64_t>::max();

// What evaluating one capability asks the walk to do next.
enum class Step { Next, EndPass, EndSearch, Fail };

// The stream configuration of the first pin whose current format is video,
// with its capability count; null after a traced failure or without such a pin.
ComPtr<IAMStreamConfig> FindVideoPin(IEnumPins* pins, int* count) {
    if (pins == nullptr) return {};
    for (;;) {
        ComPtr<IPin> pin;
        // Anything but S_OK ends the search, including S_FALSE, the success code for no more pins.
        if (pins->Next(1, pin.Put(), nullptr) != S_OK) return {};
        ComPtr<IAMStreamConfig> config;
        HRESULT hr = pin->QueryInterface(IID_IAMStreamConfig, config.PutVoid());
        if (FAILED(hr)) {
            driver::TraceStepError("EnumSupportedCameraFormats: QueryInterface", hr);
            return {};
        }
        AM_MEDIA_TYPE* current = nullptr;
        hr = config->GetFormat(&current);
        if (FAILED(hr)) {
            driver::TraceStepError("EnumSupportedCameraFormats: GetFormat", hr);
            return {};
        }
        int size = 0;
        // Writes the caller's count for each pin looked at, so the number belongs to the returned
        // pin only when the result is not null.
        hr = config->GetNumberOfCapabilities(count, &size);
        if (FAILED(hr)) {
            DeleteMediaType(current);
            driver::TraceStepError("EnumSupportedCameraFormats: GetNumberOfCapabilities", hr);
            return {};
        }
        // Evaluated before the media type is freed, since the comparison reads from it. GetFormat
        // hands over ownership, so the failure path above has to free it as well.
        const bool video = current != nullptr && current->majortype == MEDIATYPE_Video;
        DeleteMediaType(current);
        if (video) return config;
    }
}

// Pass 0 and pass 1 over the capabilities; false after a traced failure.
bool WalkCapabilities(IAMStreamConfig* config, int count,
                      const std::function<Step(int pass, AM_MEDIA_TYPE* type, const VIDEOINFOHEADER& info)>& evaluate) {
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* type = nullptr;
            // GetStreamCaps needs a place to write the capability details; only the media type is
            // used afterwards.
            BYTE caps[128];
            const HRESULT hr = config->GetStreamCaps(i, &type, caps);
            if (FAILED(hr)) {
                driver::TraceStepError("EnumSupportedCameraFormats: GetStreamCaps", hr);
                return false;
            }
            if (type == nullptr) continue;
            // The size check has to hold before the memcpy below, which reads a whole
            // VIDEOINFOHEADER from pbFormat. Pass 1 does not leave out the formats of pass 0; they
            // come up again but cannot beat their own distance.
            const bool skipped = (pass == 0 && type->subtype == MEDIASUBTYPE_MJPG) ||
                                 !(type->formattype == FORMAT_VideoInfo) || type->pbFormat == nullptr ||
                                 type->cbFormat < sizeof(VIDEOINFOHEADER);
            Step step = Step::Next;
            if (!skipped) {
                VIDEOINFOHEADER info;
                std::memcpy(&info, type->pbFormat, sizeof(info));
                step = evaluate(pass, type, info);
            }
            // Freed before the step is acted on, so no way out of the loop leaks it. The callback
            // may use type only during the call; info is a copy.
            DeleteMediaType(type);
            if (step == Step::Fail) return false;
            if (step == Step::EndSearch) return true;
            // Leaves only the inner loop: ended in pass 0, the walk still goes through pass 1.
            // EndSearch above skips that too.
            if (step == Step::EndPass) break;
        }
    }
    return true;
}

// Width x height in 32-bit arithmetic (wrapping as the device's numbers do),
// widened to 64 bits.
std::int64_t PixelCount(const VIDEOINFOHEADER& info) {
    // Multiplying as unsigned makes an overflow wrap instead of being undefined: 65536 x 65536
    // gives 0. The wider result leaves room for the later multiplication by the frame rate.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(info.bmiHeader.biWidth) *
                                     static_cast<std::uint32_t>(info.bmiHeader.biHeight));
}

std::int64_t Distance(std::int64_t a, std::int64_t b) {
    const std::int64_t d = a - b;
    return d < 0 ? -d : d;
}

// A double truncated to 64 bits; values out of range are held at the ends.
std::int64_t Truncate(double value) {
    // NaN and values beyond the 64-bit range must not reach the cast, where the conversion would
    // be undefined. The bound 9.2e18 lies just below 2^63, about 9.22e18.
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Used to probe a new device: looks for the pixel count nearest to 320 x 240 whatever the frame
// rate. The outputs are written at each improvement, so they may hold values even when a later
// failure makes the result false.
bool EnumSupportedCameraFormats(IEnumPins* pins, double* outFrameRate, std::int32_t* outWidth,
                                std::int32_t* outHeight) {
    int count = 0;
    ComPtr<IAMStreamConfig> config = FindVideoPin(pins, &count);
    if (!config) return false;

    std::int64_t best = kNoDistance;
    bool chosen = false;
    const bool walked = WalkCapabilities(config.Get(), count, [&](int pass, AM_MEDIA_TYPE* type,
                                                                  const VIDEOINFOHEADER& info) {
        // Without a frame interval there is no frame rate to report.
        if (info.AvgTimePerFrame == 0) return Step::Next;
        std::string line = driver::FormatLine("Format %d: %d x %d (%" PRId64 ")", pass,
                                              info.bmiHeader.biWidth, info.bmiHeader.biHeight,
                                              info.AvgTimePerFrame);
        platform::CutToChars(line, 127);
        driver::TraceInformation(line);
        const std::int64_t distance = Distance(PixelCount(info), 320 * 240);
        // On equal distance the earlier capability stays. With 640 x 480 as the best of pass 0 the
        // distance is 307200 - 76800 = 230400, and an MJPG 320 x 240 in pass 1, at distance 0,
        // replaces it.
        if (distance >= best) return Step::Next;
        // Has to happen inside the callback, because type is freed right after it returns.
        const HRESULT hr = config->SetFormat(type);
        if (FAILED(hr)) {
            driver::TraceStepError("EnumSupportedCameraFormats: SetFormat2", hr);
            return Step::Fail;
        }
        // Integer division, so the rate is a whole number: an interval of 333333 gives 30, one of
        // 333667 gives 29. The interval is not zero here because such formats were passed over
        // above.
        if (outFrameRate != nullptr) *outFrameRate = static_cast<double>(kTicksPerSecond / info.AvgTimePerFrame);
        if (outWidth != nullptr) *outWidth = info.bmiHeader.biWidth;
        if (outHeight != nullptr) *outHeight = info.bmiHeader.biHeight;
        best = distance;
        chosen = true;
        // Nothing can be nearer than distance 0, so the rest of the pass is not needed.
        return info.bmiHeader.biWidth == 320 && info.bmiHeader.biHeight == 240 ? Step::EndPass : Step::Next;
    });
    return walked && chosen;
}

// Negotiates for an existing channel: its mode sets the target, and the size chosen is written
// back to the channel.
bool EnumSupportedCameraFormats(CVideoChannel* channel, IEnumPins* pins, VIDEOINFOHEADER* outVideoInfo) {
    if (channel == nullptr) return false;
    int count = 0;
    ComPtr<IAMStreamConfig> config = FindVideoPin(pins, &count);
    if (!config) return false;

    // The target of the mode; modes above 3 are negotiated like mode 0.
    const std::uint16_t mode = channel->GetMode();
    const double rate = channel->GetSampleRate();
    std::int32_t targetWidth = 320;
    std::int32_t targetHeight = 240;
    bool byPixelRate = false;
    std::int64_t target = 320 * 240;
    std::int64_t windowLow = 1;
    std::int64_t windowHigh = 0;  // empty: no exact match
    // Modes 1 and 3 compare pixels per second, the others pixels per frame. For mode 1 the target
    // is 192000: 176 x 144 at 10 frames per second (253440) is nearer to it than 160 x 120 at 30
    // (576000).
    if (mode == 1) {
        targetWidth = 160;
        targetHeight = 120;
        byPixelRate = true;
        target = 160 * 120 * 10;
    } else if (mode == 2) {
        targetWidth = 640;
        targetHeight = 480;
        target = 640 * 480;
    } else if (mode == 3) {
        targetWidth = channel->resolutionWidth;
        targetHeight = channel->resolutionHeight;
        byPixelRate = true;
        // The product starts with the double, so it is computed in floating point and cannot
        // overflow an integer. At 25 frames per second and 640 x 480 it is 7680000.
        target = Truncate(rate * channel->resolutionHeight * channel->resolutionWidth);
        // The window takes intervals within about 1 percent of the wanted rate: for 25 it runs
        // from 396039 to 404040, around the exact 400000. Without a positive rate it stays empty,
        // and mode 3 can only settle for the nearest format.
        if (rate > 0) {
            windowLow = Truncate(kTicksPerSecond / (rate * 1.01));
            windowHigh = Truncate(kTicksPerSecond / (rate * 0.99));
        }
    }

    std::int64_t best = kNoDistance;
    bool chosen = false;
    bool exact = false;
    std::int32_t chosenWidth = 0;
    std::int32_t chosenHeight = 0;
    const bool walked = WalkCapabilities(config.Get(), count, [&](int, AM_MEDIA_TYPE* type,
                                                                  const VIDEOINFOHEADER& info) {
        const std::int32_t width = info.bmiHeader.biWidth;
        const std::int32_t height = info.bmiHeader.biHeight;
        const std::int64_t interval = info.AvgTimePerFrame;
        // An exact match wins over any nearer-looking candidate set before it and ends both
        // passes. As pass 0 leaves out MJPG, an exact format of another kind is found before an
        // exact MJPG one.
        if (mode == 3 && width == targetWidth && height == targetHeight && interval >= windowLow &&
            interval <= windowHigh) {
            const HRESULT hr = config->SetFormat(type);
            if (FAILED(hr)) {
                driver::TraceStepError("EnumSupportedCameraFormats: SetFormat", hr);
                return Step::Fail;
            }
            if (outVideoInfo != nullptr) *outVideoInfo = info;
            exact = true;
            return Step::EndSearch;
        }
        std::int64_t measure = PixelCount(info);
        if (byPixelRate) {
            // Without a frame interval the pixel rate is unknown.
            if (interval == 0) return Step::Next;
            // The rate is cut to a whole number first: an interval of 400000 counts as 25, and one
            // longer than a second as 0.
            measure *= kTicksPerSecond / interval;
        }
        const std::int64_t distance = Distance(measure, target);
        if (distance >= best) return Step::Next;
        const HRESULT hr = config->SetFormat(type);
        if (FAILED(hr)) {
            driver::TraceStepError("EnumSupportedCameraFormats: SetFormat2", hr);
            return Step::Fail;
        }
        if (outVideoInfo != nullptr) *outVideoInfo = info;
        chosenWidth = width;
        chosenHeight = height;
        best = distance;
        chosen = true;
        // With a pixel-rate target the right size alone does not settle the choice, so modes 1 and
        // 3 go on through all capabilities.
        if (!byPixelRate && width == targetWidth && height == targetHeight) return Step::EndPass;
        return Step::Next;
    });
    if (!walked) return false;
    // The channel already holds this size, so neither its resolution nor its status is touched.
    if (exact) return true;
    if (!chosen) return false;
    (void)channel->SetResolutionWidth(chosenWidth);
    (void)channel->SetResolutionHeight(chosenHeight);
    // Only mode 3 asks for the channel's own size and rate, so only there does a nearest format
    // count as a departure worth reporting. The call still succeeds.
    if (mode == 3) {
        channel->SetStatus(1, resources::LoadString(resources::IDS_FORMAT_ADAPTED));
    }
    return true;
}
