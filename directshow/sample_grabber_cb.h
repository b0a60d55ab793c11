#pragma once

// The frame callback of a local camera's sample grabber. Every RGB24 sample
// of a running graph arrives in SampleCB on the graph's streaming thread;
// between SetStarted and SetStopped it is wrapped as a bitmap file in memory,
// encoded as a JPEG at the channel's quality and handed to the host, or
// replaced by the substitute picture when it is bigger than the channel's
// granted maximum. Received, delivered and dropped samples are counted.
//
// There are sixteen objects, SampleGrabberCallbacks, for the library's
// lifetime; a local camera system uses the one at its position among the
// configuration's systems. They are not reference counted.
//
// Threads: Init, SetStarted, SetStopped and TraceStatistics on the host's
// thread; SampleCB and StreamFault on the streaming thread. Init runs before the object is
// registered with a grabber and while the graph is stopped. TraceStatistics
// runs after the graph has been stopped, or after a stop that failed: the
// counters are atomic so that they can be read while a graph still runs.

#include <atomic>
#include <cstdint>

#include "platform/capture/capture_layer.h"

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

    CVideoSystem* mSystem = nullptr;
    std::uint32_t mPacketId = 0;
    std::int64_t mTimeStamp = 0;
    std::uint8_t mJpegQuality = 0;
    dshow::BITMAPFILEHEADER mFileHeader{};
    dshow::BITMAPINFOHEADER mInfoHeader{};
    const dshow::VIDEOINFOHEADER* mVideoInfo = nullptr;
    CVideoChannel* mChannel = nullptr;
    std::int32_t mSubstituteSize;
    const unsigned char* mSubstituteData;
    bool mDropMessageShown = false;
    std::int32_t mMaxDataSize = 150000;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopped{false};
    std::atomic<std::int64_t> mReceived{0};
    std::atomic<std::int64_t> mTransmitted{0};
    std::atomic<std::int64_t> mDroppedDuringStart{0};
    std::atomic<std::int64_t> mDroppedAfterStop{0};
    std::atomic<std::int64_t> mDroppedTooBig{0};
    std::atomic<std::int32_t> mMaxReceivedSize{0};
};

inline constexpr int kSampleGrabberCallbackCount = 16;
extern CSampleGrabberCB SampleGrabberCallbacks[kSampleGrabberCallbackCount];
