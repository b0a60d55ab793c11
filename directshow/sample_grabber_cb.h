#pragma once

// The frame callback of a local camera's sample grabber. Every RGB24 sample
// of a running graph arrives in SampleCB on the graph's streaming thread;
// between SetStarted and SetStopped its pixels are encoded, with the
// connected type's bitmap header and where the sample holds them, as a JPEG
// at the channel's quality and go through the picture hand-off (sinks/) to
// the host, which counts them and puts the substitute picture in place of one
// bigger than the channel's granted maximum. The image and its output buffer
// are kept from frame to frame.
//
// Time stamps: with the channel's "timeStamps" 0 a picture is stamped when
// SampleCB runs; with 1, with the sample's time (when the device took the
// frame, on the host clock), or when SampleCB runs for a sample without one
// (counted, traced with the statistics). A stamp is never earlier than the
// one before it in the same opening.
//
// Every local camera system owns one (CVideoSystem::mFrameCallback), so a
// system's place among the configuration's systems never leaves it without
// one. It is not reference counted: the system stops its graph, and with it
// every call into the object, before the object goes.
//
// Threads: Init, SetStarted, SetStopped and TraceStatistics on the host's
// thread; SampleCB and StreamFault on the streaming thread. Init runs before the object is
// registered with a grabber and while the graph is stopped. TraceStatistics
// runs after the graph has been stopped, or after a stop that failed: the
// hand-off's counters are atomic so that they can be read while a graph still
// runs.

#include <atomic>
#include <cstdint>

#include "platform/capture/capture_layer.h"
#include "platform/imagekit/imagekit.h"
#include "sinks/picture_hand_off.h"

class CVideoSystem;
class CVideoChannel;

class CSampleGrabberCB : public dshow::ISampleGrabberCB, public dshow::IStreamFaultCB {
public:
    CSampleGrabberCB();
    CSampleGrabberCB(const CSampleGrabberCB&) = delete;
    CSampleGrabberCB& operator=(const CSampleGrabberCB&) = delete;
    ~CSampleGrabberCB() = default;

    // The object itself for IID_ISampleGrabberCB, IID_IStreamFaultCB and
    // IID_IUnknown, without a reference; E_NOINTERFACE otherwise.
    HRESULT QueryInterface(const dshow::IID& iid, void** out) override;
    dshow::ULONG AddRef() override { return 2; }
    dshow::ULONG Release() override { return 1; }
    HRESULT SampleCB(double sampleTime, dshow::IMediaSample* sample) override;
    HRESULT BufferCB(double sampleTime, dshow::BYTE* buffer, dshow::LONG length) override;
    // The stream ended on its own (streaming thread): traced with the reason,
    // and the user is told that this camera's recording has ended.
    void StreamFault(HRESULT code, const char* text) override;

    // mediaType is the grabber's connected type; it stays valid until the
    // next Init (the system keeps it).
    void Init(CVideoSystem* system, CVideoChannel* channel, const dshow::AM_MEDIA_TYPE* mediaType);
    void SetStarted() { mStarted.store(true); }
    void SetStopped() { mStopped.store(true); }
    void TraceStatistics();
    // The stamp of an accepted sample (see above); callbackTime is when
    // SampleCB began. Streaming thread.
    std::int64_t StampOf(dshow::IMediaSample* sample, std::int64_t callbackTime);

    CVideoSystem* mSystem = nullptr;
    std::uint32_t mPacketId = 0;
    std::uint8_t mJpegQuality = 0;
    dshow::BITMAPINFOHEADER mInfoHeader{};
    const dshow::VIDEOINFOHEADER* mVideoInfo = nullptr;
    CVideoChannel* mChannel = nullptr;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopped{false};
    bool mCaptureTimeStamps = false;  // the channel's "timeStamps" is 1
    std::int64_t mLastTimeStamp = INT64_MIN;  // streaming thread
    // Pictures stamped when the callback ran for want of a sample time, in
    // capture-time mode. Read by TraceStatistics once the graph has stopped.
    std::atomic<std::int64_t> mStampedOnCallback{0};
    // Counts, size check, substitute picture and the user's message; its
    // maximum data size is the channel's granted one (150000 before Init).
    sinks::PictureHandOff mHandOff;
    imagekit::Image mImage;  // streaming thread; kept from frame to frame
};

