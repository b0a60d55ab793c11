/*
 * Turns camera samples into JPEG pictures and passes them to the picture hand-off. Init binds the
 * object to one channel and one connected media type, and clears the stamps, counts and start/stop
 * flags of the previous run. From then on SampleCB does the work: gate, stamp, encode, hand over.
 * The two flags are the only switch between the host's thread and the streaming thread; everything
 * else Init sets is plain data, so Init must not run while samples can arrive. TraceStatistics
 * reads the counters at the end.
 */
#include "directshow/sample_grabber_cb.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/driver_state.h"
#include "resources/string_table.h"
#include "video_acquisition/driver.h"

namespace {

constexpr std::int32_t kMaxDataSizeBeforeInit = 150000;

}  // namespace

CSampleGrabberCB::CSampleGrabberCB() { mHandOff.SetMaxDataSize(kMaxDataSizeBeforeInit); }

// The class has two interface bases whose addresses can differ, so each answer is cast to the base
// asked for. IUnknown is answered with the ISampleGrabberCB base, so a query for it gives the same
// pointer each time.
HRESULT CSampleGrabberCB::QueryInterface(const dshow::IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == dshow::IID_ISampleGrabberCB || iid == dshow::IID_IUnknown) {
        *out = static_cast<dshow::ISampleGrabberCB*>(this);
        return S_OK;
    }
    if (iid == dshow::IID_IStreamFaultCB) {
        *out = static_cast<dshow::IStreamFaultCB*>(this);
        return S_OK;
    }
    *out = nullptr;
    return dshow::E_NOINTERFACE;
}

// The system registers the callback with method 0, which selects SampleCB, so this one only has to
// satisfy the interface.
HRESULT CSampleGrabberCB::BufferCB(double, dshow::BYTE*, dshow::LONG) { return E_NOTIMPL; }

void CSampleGrabberCB::StreamFault(HRESULT code, const char* text) {
    const std::string name = mChannel != nullptr ? mChannel->GetName() : std::string();
    driver::TraceError(driver::FormatLine("'%s' PacketId(%d): the stream has ended: %s", name.c_str(),
                                          static_cast<int>(mPacketId), text != nullptr ? text : ""));
    // Only E_DEVICE_NOT_CONNECTED gives the message about a disconnected camera; every other code
    // gives the general one, and its reason text appears in the trace alone.
    const int id = code == dshow::E_DEVICE_NOT_CONNECTED ? resources::IDS_CAMERA_DISCONNECTED
                                                         : resources::IDS_CAMERA_STREAM_ENDED;
    driver::CallHostMessage(driver::TimeStampNow(), MS_ERROR, resources::FillText(id, {name}));
}

// A null channel is accepted and gives packet id 0, quality 0, an empty name and a maximum size of
// 0. The flags are cleared last, so the object refuses pictures until SetStarted.
void CSampleGrabberCB::Init(CVideoSystem* system, CVideoChannel* channel,
                            const dshow::AM_MEDIA_TYPE* mediaType) {
    mSystem = system;
    mChannel = channel;
    mPacketId = channel != nullptr ? channel->GetId() : 0;
    mJpegQuality = channel != nullptr ? channel->jpegQuality : 0;
    mCaptureTimeStamps = channel != nullptr && channel->captureTimeStamps;
    // The lowest possible value, so the first stamp of a new opening is never raised to one from
    // the opening before.
    mLastTimeStamp = INT64_MIN;
    mStampedOnCallback.store(0);
    sinks::HandOffTarget target;
    target.packetId = mPacketId;
    target.channelName = channel != nullptr ? channel->GetName() : std::string();
    target.maxDataSize = channel != nullptr ? channel->GetDataSizeMax() : 0;
    target.traceReplacedSize = true;
    mHandOff.Open(std::move(target));
    mHandOff.ZeroCounts();
    mStarted.store(false);
    mStopped.store(false);

    // A connected type without a video header leaves the object without one:
    // its samples are refused.
    mVideoInfo = nullptr;
    if (mediaType != nullptr && mediaType->pbFormat != nullptr &&
        mediaType->cbFormat >= sizeof(dshow::VIDEOINFOHEADER)) {
        // Borrowed, not copied: the pointer leads into the media type's format block and is stale
        // once the system frees that block.
        mVideoInfo = reinterpret_cast<const dshow::VIDEOINFOHEADER*>(mediaType->pbFormat);
    }
    // Only the size, width, height, planes and bit count are filled in; the other fields stay
    // zero. A biCompression of 0 is BI_RGB, uncompressed pixels, which matches the RGB24 type the
    // system sets on the grabber.
    std::memset(&mInfoHeader, 0, sizeof(mInfoHeader));
    mInfoHeader.biSize = sizeof(dshow::BITMAPINFOHEADER);
    if (mVideoInfo != nullptr) {
        mInfoHeader.biWidth = mVideoInfo->bmiHeader.biWidth;
        mInfoHeader.biHeight = mVideoInfo->bmiHeader.biHeight;
        mInfoHeader.biPlanes = mVideoInfo->bmiHeader.biPlanes;
        mInfoHeader.biBitCount = mVideoInfo->bmiHeader.biBitCount;
    }
    mInfoHeader.biCompression = 0;
}

std::int64_t CSampleGrabberCB::StampOf(dshow::IMediaSample* sample, std::int64_t callbackTime) {
    std::int64_t timeStamp = callbackTime;
    if (mCaptureTimeStamps) {
        dshow::REFERENCE_TIME start = 0;
        dshow::REFERENCE_TIME end = 0;
        if (sample != nullptr && SUCCEEDED(sample->GetTime(&start, &end))) {
            timeStamp = start;
        } else {
            mStampedOnCallback.fetch_add(1);
        }
    }
    // Mixing the two clocks' readings could step backwards. If a sample without a time is stamped
    // 500 by the callback and the next one carries capture time 480, that one is stamped 500 too.
    // Equal stamps can therefore occur, falling ones cannot.
    if (timeStamp < mLastTimeStamp) timeStamp = mLastTimeStamp;
    mLastTimeStamp = timeStamp;
    return timeStamp;
}

HRESULT CSampleGrabberCB::SampleCB(double, dshow::IMediaSample* sample) {
    // Read before anything else, so the time spent encoding does not enter the stamp.
    const std::int64_t callbackTime = driver::TimeStampNow();
    // A refused sample still returns S_OK, so the graph keeps streaming. It also leaves
    // mLastTimeStamp and mStampedOnCallback untouched, because StampOf runs only after this gate.
    if (!mHandOff.Accept(mStarted.load(), mStopped.load())) return S_OK;
    const std::int64_t timeStamp = StampOf(sample, callbackTime);
    if (mVideoInfo == nullptr) return E_FAIL;

    // The pixels where the sample holds them, with the connected type's
    // bitmap header: the encoder reads them in place.
    dshow::BYTE* pixels = nullptr;
    const dshow::LONG sampleSize = sample != nullptr ? sample->GetSize() : 0;
    if (sample == nullptr || FAILED(sample->GetPointer(&pixels))) pixels = nullptr;
    // A missing sample, a failed GetPointer or a size of zero or less all end as 0 bytes, so a
    // negative size never becomes a huge unsigned one.
    const std::size_t pixelBytes = pixels != nullptr && sampleSize > 0 ? static_cast<std::size_t>(sampleSize) : 0;
    std::span<const std::uint8_t> jpeg;
    if (mImage.Load(&mInfoHeader, sizeof mInfoHeader, pixels, pixelBytes)) {
        mImage.SetJpegQuality(mJpegQuality);
        // When loading or encoding fails, the span is empty and the picture still goes to the
        // hand-off, with size 0 and its time stamp.
        if (!mImage.Encode(&jpeg)) jpeg = {};
    }
    sinks::Picture picture;
    picture.timeStamp = timeStamp;
    picture.data = jpeg.data();
    // The picture's size is a signed 32-bit number. A length of 3000000000 would not fit, so it is
    // capped at 2147483647.
    picture.size = jpeg.size() > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(jpeg.size());
    mHandOff.HandOver(picture);
    return S_OK;
}

void CSampleGrabberCB::TraceStatistics() {
    std::string name;
    if (mSystem != nullptr) {
        name = mSystem->GetName();
        const std::uint16_t count = mSystem->GetChildNodeCount();
        for (std::uint16_t i = 0; i < count; ++i) {
            // The first camera channel among the system's children gives the name; the system's
            // own name remains when there is none.
            if (auto* channel = dynamic_cast<CVideoChannel*>(mSystem->GetChildNode(i))) {
                name = channel->GetName();
                break;
            }
        }
    }
    name = driver::FormatLine("%s", name.c_str());
    const sinks::HandOffCounts counts = mHandOff.Counts();
    const std::int64_t received = counts.received;
    const std::int64_t transmitted = counts.transmitted;
    const std::int64_t tooBig = counts.droppedTooBig;
    const std::int64_t duringStart = counts.droppedDuringStart;
    const std::int64_t afterStop = counts.droppedAfterStop;
    const std::int32_t maxDataSize = mHandOff.Target().maxDataSize;
    // For example 3 during start, 5 after stop and 2 too big give 10 dropped. The second line,
    // with the breakdown, is written only when this sum is above 0.
    const std::int64_t dropped = duringStart + afterStop + tooBig;
    driver::TraceInformation(driver::FormatLine(
        "'%s' received %" PRId64 " - transmitted %" PRId64 " - dropped total %" PRId64, name.c_str(),
        received, transmitted, dropped));
    if (dropped > 0) {
        driver::TraceInformation(driver::FormatLine(
            "'%s' dropped: too big (> %d Byte) %" PRId64 " - during start %" PRId64 " - after stop %" PRId64,
            name.c_str(), maxDataSize, tooBig, duringStart, afterStop));
    }
    driver::TraceInformation(driver::FormatLine(
        "'%s' max data size of received images: %d (estimated max before measures start: %d",
        name.c_str(), counts.largest, maxDataSize));
    if (mCaptureTimeStamps) {
        driver::TraceInformation(driver::FormatLine("'%s' time stamps: capture time - pictures without one, "
                                                    "stamped when handed on: %" PRId64,
                                                    name.c_str(), mStampedOnCallback.load()));
    }
}
