#pragma once

// The system node of one local camera, bound to its capture device through
// uniqueIdString. Hardware initialisation adopts a free device when its own
// is gone, negotiates the channel's format and builds the capture graph
// (device -> sample grabber -> null renderer, no reference clock); the
// acquisition operations run the graph and switch the frame callback.
//
// The system owns every capture-layer reference it holds and its frame
// callback. Its StopThreads stops the graph, and with it the streaming thread
// that calls the frame callback, before any part of the system is destroyed
// (the node is made as platform::Finished<CVideoSystem>). Host's calling
// thread only.

#include <string>

#include "directshow/sample_grabber_cb.h"
#include "driver/video_nodes.h"
#include "platform/capture/capture_layer.h"

class CVideoChannel;

class CVideoSystem : public CVideoSystemBase {
public:
    ~CVideoSystem() override;

    HRESULT ReadParameterList() override;  // "uniqueIdString"
    HRESULT InitHardware(char16_t* messageBuffer, bool parallel) override;  // 0
    using CVideoSystemBase::InitHardware;
    HRESULT PrepareAcquisition(char16_t* messageBuffer) override;  // 0
    HRESULT StartAcquisition(char16_t* messageBuffer) override;    // 0
    HRESULT StopAcquisition(char16_t* messageBuffer) override;     // 0
    HRESULT FinishAcquisition(char16_t* messageBuffer) override;   // 0
    void StopThreads() override;

    // Stores the identity and writes the parameter; the write's result.
    HRESULT SetUniqueIdString(const std::string& text);
    // True when a local camera system of the configuration holds exactly text.
    static bool IsUniqueIdStringInUse(const std::string& text);
    // Keeps the bound device, or takes the first device no other local camera
    // system claims; status 3 when there is none.
    void AdoptCaptureDevice();

    // Builds the graph for channel; 0 also after a failed (reported) step,
    // E_OUTOFMEMORY without a channel.
    HRESULT BuildCaptureGraph(CVideoChannel* channel);
    static HRESULT AddFilterByCLSID(dshow::IGraphBuilder* graph, const dshow::CLSID& clsid,
                                    const char16_t* name, dshow::IBaseFilter** outFilter);
    static HRESULT GetPin(dshow::IBaseFilter* filter, dshow::PIN_DIRECTION direction, dshow::IPin** outPin);
    static dshow::ComPtr<dshow::IPin> GetInPin(dshow::IBaseFilter* filter);
    static dshow::ComPtr<dshow::IPin> GetOutPin(dshow::IBaseFilter* filter);
    HRESULT ConnectSource();
    HRESULT ConnectGrab();

    dshow::ComPtr<dshow::IBaseFilter> mGrabberFilter;
    dshow::ComPtr<dshow::IGraphBuilder> mGraph;
    dshow::ComPtr<dshow::ICaptureGraphBuilder2> mBuild;
    dshow::ComPtr<dshow::ISampleGrabber> mGrabber;
    dshow::ComPtr<dshow::IBaseFilter> mSource;
    dshow::ComPtr<dshow::IBaseFilter> mNullRenderer;
    dshow::ComPtr<dshow::IBaseFilter> mAviDecoder;
    dshow::ComPtr<dshow::IMediaControl> mControl;
    dshow::ComPtr<dshow::IPin> mSourceOut;
    dshow::ComPtr<dshow::IPin> mGrabberIn;
    dshow::ComPtr<dshow::IPin> mGrabberOut;
    dshow::ComPtr<dshow::IPin> mDecoderIn;
    dshow::ComPtr<dshow::IPin> mDecoderOut;
    dshow::ComPtr<dshow::IPin> mRendererIn;
    dshow::AM_MEDIA_TYPE mGrabberMediaType{};
    std::string uniqueIdString;  // UTF-8; at most 2047 UTF-16 characters
    HRESULT mConnectSourceResult = E_FAIL;
    HRESULT mConnectGrabResult = E_FAIL;
    // The system's own frame callback, and the pointer to it that is set
    // once a preparation registered it with the grabber (null before).
    CSampleGrabberCB mFrameCallback;
    CSampleGrabberCB* mSampleGrabberCB = nullptr;

    // The grabber's connected type of the last preparation: the frame
    // callback reads its video header until the next preparation.
    dshow::AM_MEDIA_TYPE mConnectedMediaType{};

protected:
    CVideoSystem() = default;

private:
    // Stops the graph, breaks its connections and releases every reference.
    void ReleaseGraph();
    void FreeConnectedMediaType();
};

// Adds a system with one channel per usable local camera to the driver's
// configuration. 0, or the failure of adding a camera.
HRESULT DetectDirectShowCameras();
// Adds systems for the cameras no system claims and marks the systems whose
// camera is gone. 0, or the failure of adding a camera.
HRESULT SyncDirectShowCameras();
