/*
 * Finds a camera for the system, builds the graph source, sample grabber, null renderer, and runs
 * it for an acquisition. InitHardware settles the device identity and builds the graph.
 * PrepareAcquisition then hooks up the frame callback and starts the stream, StartAcquisition and
 * StopAcquisition only flip the callback's flags, and FinishAcquisition stops the graph and traces
 * the counts. ReleaseGraph undoes the build and can be called at any stage. Failures in building
 * or preparing are reported through status, trace and host messages, while the methods themselves
 * mostly return S_OK.
 */
#include "directshow/video_system.h"

#include <cstring>

#include "directshow/capture_devices.h"
#include "directshow/format_negotiation.h"
#include "directshow/video_channel.h"
#include "driver/driver_state.h"
#include "driver/parallel_messages.h"
#include "platform/text.h"
#include "resources/string_table.h"

using namespace dshow;

namespace {

constexpr std::uint32_t kDataTimeoutMs = 5000;

// A stored identity longer than the field holds is cut at a character.
std::string FitIdentity(std::u16string text) {
    // One place is kept back from kIdentityChars. If it were 8, a text of 8 or more units would be
    // cut to 7, or to 6 when the seventh is the first half of a surrogate pair.
    if (text.size() >= kIdentityChars) {
        std::size_t cut = kIdentityChars - 1;
        if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;  // keep pairs whole
        text.resize(cut);
    }
    return platform::Utf16ToUtf8(text);
}

const char* Text(int id) { return resources::LoadString(id); }

}  // namespace

// The graph goes first: while it streams, the frame callback may still read the format block that
// FreeConnectedMediaType releases.
CVideoSystem::~CVideoSystem() {
    ReleaseGraph();
    FreeConnectedMediaType();
    mSampleGrabberCB = nullptr;
}

// Streaming threads can call into this system's frame callback, so the graph is taken down before
// the base stops its own threads.
void CVideoSystem::StopThreads() {
    ReleaseGraph();
    CVideoSystemBase::StopThreads();
}

HRESULT CVideoSystem::ReadParameterList() {
    ::VARIANT id(VT_BSTR);
    if (SUCCEEDED(ReadParameter("uniqueIdString", &id))) uniqueIdString = FitIdentity(id.bstrVal);
    return S_OK;
}

// The fitted text is both kept and written, so the field and the stored parameter hold the same
// identity even when the input was too long.
HRESULT CVideoSystem::SetUniqueIdString(const std::string& text) {
    uniqueIdString = FitIdentity(platform::Utf8ToUtf16(text));
    ::VARIANT value(VT_BSTR);
    value.bstrVal = platform::Utf8ToUtf16(uniqueIdString);
    return WriteParameter("uniqueIdString", value);
}

// Looks through every camera system of the configuration, this one included. AdoptCaptureDevice
// therefore clears its own identity before it searches.
bool CVideoSystem::IsUniqueIdStringInUse(const std::string& text) {
    CVideoConfiguration& configuration = TheVideoConfiguration();
    const std::uint16_t count = configuration.GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        auto* system = dynamic_cast<CVideoSystem*>(configuration.GetChildNode(i));
        if (system != nullptr && system->uniqueIdString == text) return true;
    }
    return false;
}

// Keeps the stored device if it can still be found. Otherwise the identity is emptied and the
// first device that no other camera system has claimed is taken, which lets several systems share
// out the cameras among themselves.
void CVideoSystem::AdoptCaptureDevice() {
    ComPtr<IBaseFilter> filter;
    // The filter serves only as proof that the device exists and is released on return;
    // BuildCaptureGraph binds its own.
    if (SUCCEEDED(FindCaptureDeviceByUniqueId(filter.Put(), uniqueIdString))) return;
    (void)SetUniqueIdString(std::string());
    // The counter is wider than the 16-bit index on purpose: a 16-bit one would go from 65535 back
    // to 0 and the loop condition would never become false.
    for (std::uint32_t position = 0; position <= 0xFFFF; ++position) {
        std::string uniqueId;
        std::string friendlyName;
        bool endOfList = false;
        const HRESULT hr = GetCaptureDeviceByIndex(static_cast<std::uint16_t>(position), filter.Put(),
                                                   &uniqueId, &friendlyName, &endOfList);
        filter.Reset();  // the graph binds the device again from its identity
        if (SUCCEEDED(hr)) {
            // A device that is already claimed is passed over. So is one that fails to open
            // without endOfList, so a single faulty device does not end the search.
            if (!IsUniqueIdStringInUse(uniqueId)) {
                (void)SetUniqueIdString(uniqueId);
                return;
            }
        } else if (endOfList) {
            break;
        }
    }
    // Reached only when the list is exhausted without a free device; the identity is then left
    // empty.
    SetStatus(3, Text(resources::IDS_SYSTEM_NOT_AVAILABLE));
}

HRESULT CVideoSystem::InitHardware(char16_t* messageBuffer, bool) {
    // Stays null until PrepareAcquisition has set up the callback, and the start, stop and finish
    // steps skip a null one.
    mSampleGrabberCB = nullptr;
    (void)CParallelMessageCallback::AddEntry(GetName().c_str());
    SetDataTimeout(kDataTimeoutMs);
    AdoptCaptureDevice();
    if (!IsValidAndActive()) {
        DeactivateVideoChannels();
    } else {
        const std::uint16_t count = GetChildNodeCount();
        // The system holds one graph, and BuildCaptureGraph releases the existing one first, so
        // the graph that remains is that of the last active channel handled here.
        for (std::uint16_t i = 0; i < count; ++i) {
            auto* channel = dynamic_cast<CVideoChannel*>(GetChildNode(i));
            if (channel == nullptr) {
                driver::TraceStepError("InitHardware: pChannel==NULL", E_OUTOFMEMORY);
                continue;
            }
            (void)CParallelMessageCallback::ReportStatus();
            // The data format is announced even when building the graph failed:
            // BuildCaptureGraph reports its own failures.
            if (channel->IsValidAndActive() && SUCCEEDED(BuildCaptureGraph(channel))) {
                (void)channel->InitHardware(messageBuffer);
            }
        }
    }
    (void)CParallelMessageCallback::RemoveEntry(GetName().c_str());
    return S_OK;
}

// On success the caller owns one reference through outFilter, besides the one the graph holds. On
// failure outFilter is null and the local pointer releases the filter.
HRESULT CVideoSystem::AddFilterByCLSID(IGraphBuilder* graph, const CLSID& clsid, const char16_t* name,
                                       IBaseFilter** outFilter) {
    if (graph == nullptr || outFilter == nullptr) return E_POINTER;
    *outFilter = nullptr;
    ComPtr<IBaseFilter> filter;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid());
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(filter.Get(), name);
    if (FAILED(hr)) return hr;
    *outFilter = filter.Detach();
    return hr;
}

// Hands out the first pin with the wanted direction, with a reference the caller owns. A null
// filter, a failed enumeration and a filter without such a pin all give E_FAIL.
HRESULT CVideoSystem::GetPin(IBaseFilter* filter, PIN_DIRECTION direction, IPin** outPin) {
    if (outPin == nullptr) return E_FAIL;
    *outPin = nullptr;
    if (filter == nullptr) return E_FAIL;
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put()))) return E_FAIL;
    for (;;) {
        ComPtr<IPin> pin;
        // Compared with S_OK rather than tested with FAILED: at the end of the list Next returns
        // S_FALSE, which counts as success but delivers no pin.
        if (pins->Next(1, pin.Put(), nullptr) != S_OK) return E_FAIL;
        PIN_DIRECTION pinDirection;
        if (SUCCEEDED(pin->QueryDirection(&pinDirection)) && pinDirection == direction) {
            *outPin = pin.Detach();
            return S_OK;
        }
    }
}

// The result of GetPin is dropped here and in GetOutPin; a missing pin shows only as an empty
// pointer.
ComPtr<IPin> CVideoSystem::GetInPin(IBaseFilter* filter) {
    ComPtr<IPin> pin;
    (void)GetPin(filter, PINDIR_INPUT, pin.Put());
    return pin;
}

ComPtr<IPin> CVideoSystem::GetOutPin(IBaseFilter* filter) {
    ComPtr<IPin> pin;
    (void)GetPin(filter, PINDIR_OUTPUT, pin.Put());
    return pin;
}

// The result is kept in a member because ReleaseGraph disconnects only the links that were really
// made. ConnectGrab does the same for the second link.
HRESULT CVideoSystem::ConnectSource() {
    mConnectSourceResult = mGraph ? mGraph->Connect(mSourceOut.Get(), mGrabberIn.Get()) : E_POINTER;
    return mConnectSourceResult;
}

HRESULT CVideoSystem::ConnectGrab() {
    mConnectGrabResult = mGraph ? mGraph->Connect(mGrabberOut.Get(), mRendererIn.Get()) : E_POINTER;
    return mConnectGrabResult;
}

// The order matters: filters are added first, then the camera format is chosen, then the grabber's
// type is set, and only then are the pins connected. A failure leaves a partly built graph in the
// members, which the next ReleaseGraph clears away.
HRESULT CVideoSystem::BuildCaptureGraph(CVideoChannel* channel) {
    if (channel == nullptr) return E_OUTOFMEMORY;
    // A graph of an earlier initialisation goes first.
    ReleaseGraph();
    // Returns S_OK although the step failed, so that InitHardware goes on to announce the
    // channel's data format. The failure itself lives in status 3 and the trace.
    auto failed = [this](const char* step, HRESULT hr) {
        SetStatus(3, Text(resources::IDS_SYSTEM_NOT_AVAILABLE));
        driver::TraceStepError(step, hr);
        return S_OK;
    };

    HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_ALL, IID_ICaptureGraphBuilder2,
                                  mBuild.PutVoid());
    if (FAILED(hr)) return failed("InitHardware: mBuild.CoCreateInstance", hr);
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, mGraph.PutVoid());
    if (FAILED(hr)) return failed("InitHardware: mGraph.CoCreateInstance", hr);
    hr = mBuild->SetFiltergraph(mGraph.Get());
    if (FAILED(hr)) return failed("InitHardware: SetFiltergraph", hr);
    hr = FindCaptureDeviceByUniqueId(mSource.Put(), uniqueIdString);
    if (FAILED(hr)) return failed("InitHardware: SetFiltergraph", hr);
    hr = mGraph->AddFilter(mSource.Get(), u"Video Source");
    if (FAILED(hr)) return failed("InitHardware: AddVideoFilter", hr);
    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          mGrabberFilter.PutVoid());
    if (FAILED(hr)) return failed("InitHardware: CLSID_SampleGrabber", hr);
    hr = mGraph->AddFilter(mGrabberFilter.Get(), u"Sample Grabber");
    if (FAILED(hr)) return failed("InitHardware: AddSampleFilter", hr);
    (void)mGrabberFilter->QueryInterface(IID_ISampleGrabber, mGrabber.PutVoid());
    // Nothing here connects the decoder's pins directly. In DirectShow, Connect may place filters
    // already in the graph between two pins, so the decoder has to be added before ConnectSource
    // runs.
    hr = AddFilterByCLSID(mGraph.Get(), CLSID_AVIDec, u"AVI Decoder", mAviDecoder.Put());
    if (FAILED(hr)) return failed("InitHardware: AddAviFilterByCLSID", hr);
    hr = AddFilterByCLSID(mGraph.Get(), CLSID_NullRenderer, u"Null Renderer", mNullRenderer.Put());
    if (FAILED(hr)) return failed("InitHardware: AddRendererFilterByCLSID", hr);

    {
        ComPtr<IEnumPins> pins;
        hr = mSource->EnumPins(pins.Put());
        if (FAILED(hr)) return failed("InitHardware: EnumPins", hr);
        VIDEOINFOHEADER videoInfo{};
        // The format is set while the source pin is still unconnected. A false result is not
        // fatal: the status changes and the build continues.
        if (EnumSupportedCameraFormats(channel, pins.Get(), &videoInfo)) {
            SetStatus(0, "");
            // AvgTimePerFrame counts units of 100 ns, so 333333 gives 10000000 / 333333, shown as
            // 30.00 Hz.
            driver::TraceInformation(driver::FormatLine(
                "'%s' - hardware settings: %5d x %5d @ %6.2f Hz", channel->GetName().c_str(),
                videoInfo.bmiHeader.biWidth, videoInfo.bmiHeader.biHeight,
                10000000.0 / static_cast<double>(videoInfo.AvgTimePerFrame)));
            // Traced after the negotiation, so the resolution is the one it may have corrected.
            driver::TraceInformation(driver::FormatLine(
                "'%s' - software settings: %5d x %5d @ %6.2f Hz - quality: %d", channel->GetName().c_str(),
                channel->resolutionWidth, channel->resolutionHeight, channel->GetSampleRate(),
                static_cast<int>(channel->jpegQuality)));
        } else {
            // The graph is built with the device's current format.
            SetStatus(3, Text(resources::IDS_SETTINGS_NOT_SUPPORTED));
        }
    }

    {
        ComPtr<IMediaFilter> mediaFilter;
        hr = mGraph->QueryInterface(IID_IMediaFilter, mediaFilter.PutVoid());
        if (FAILED(hr)) return failed("InitHardware: QueryInterface-IID_IMediaFilter", hr);
        // Without a reference clock the renderer does not hold samples back until their
        // presentation time; they pass as fast as the camera delivers them.
        hr = mediaFilter->SetSyncSource(nullptr);
        if (FAILED(hr)) return failed("InitHardware: SetSyncSource", hr);
    }

    mSourceOut = GetOutPin(mSource.Get());
    mGrabberIn = GetInPin(mGrabberFilter.Get());
    mGrabberOut = GetOutPin(mGrabberFilter.Get());
    mDecoderIn = GetInPin(mAviDecoder.Get());
    mDecoderOut = GetOutPin(mAviDecoder.Get());
    mRendererIn = GetInPin(mNullRenderer.Get());

    std::memset(&mGrabberMediaType, 0, sizeof(mGrabberMediaType));
    // Asks for RGB24 with a VIDEOINFOHEADER at the grabber's input. The frame callback relies on
    // both: it reads the size from that header and treats the pixels as uncompressed.
    mGrabberMediaType.majortype = MEDIATYPE_Video;
    mGrabberMediaType.subtype = MEDIASUBTYPE_RGB24;
    mGrabberMediaType.formattype = FORMAT_VideoInfo;
    // Without the grabber's interface the type cannot be set.
    hr = mGrabber ? mGrabber->SetMediaType(&mGrabberMediaType) : E_POINTER;
    if (FAILED(hr)) return failed("InitHardware: SetMediaType", hr);
    // Source to grabber comes first, since the grabber passes its input format on and can offer an
    // output type only once its input is connected.
    hr = ConnectSource();
    if (FAILED(hr)) return failed("InitHardware: ConnectSource", hr);
    hr = ConnectGrab();
    if (FAILED(hr)) return failed("InitHardware: ConnectGrab", hr);

    ComPtr<IAMCrossbar> crossbar;
    // The search serves the trace line only: the pointer is dropped at once, and a camera without
    // a crossbar is not a failure.
    if (SUCCEEDED(mBuild->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, mSource.Get(), IID_IAMCrossbar,
                                        crossbar.PutVoid()))) {
        crossbar.Reset();
        driver::TraceInformation(driver::FormatLine(
            "Added Analog Video Crossbar filter to system \"%s\" with hardware devices unique Id string \"%s\".",
            GetName().c_str(), uniqueIdString.c_str()));
    }
    return S_OK;
}

// Each channel that cannot be prepared is reported to the host and traced, then the loop moves on;
// the return value stays S_OK. Samples flow from Run onwards, but the callback refuses them until
// StartAcquisition.
HRESULT CVideoSystem::PrepareAcquisition(char16_t*) {
    // A graph still running from the last acquisition stops first, so that the
    // frame callback is never re-initialised under a streaming thread.
    if (mControl) (void)mControl->Stop();
    mControl.Reset();

    const std::uint16_t count = GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        auto* channel = dynamic_cast<CVideoChannel*>(GetChildNode(i));
        if (channel == nullptr || !channel->IsValidAndActive()) continue;
        const std::string& channelName = channel->GetName();
        auto fail = [&](const char* step, HRESULT hr) {
            driver::ReportSystemNotAvailable(channelName);
            driver::TraceStepError(step, hr);
        };
        // The grabber is missing when the graph was not built that far. When it is present, mGraph
        // is too, as the build creates the graph earlier and ReleaseGraph drops both together; the
        // QueryInterface on mGraph below depends on that.
        if (!mGrabber) {
            driver::ReportSystemNotAvailable(channelName);
            continue;
        }
        // The grabber keeps no copy of the samples, as the callback reads them in place.
        HRESULT hr = mGrabber->SetBufferSamples(0);
        if (FAILED(hr)) {
            fail("PrepareAcquisition: SetBufferSamples", hr);
            continue;
        }
        // In one-shot mode the grabber would end the stream after its first sample.
        hr = mGrabber->SetOneShot(0);
        if (FAILED(hr)) {
            fail("PrepareAcquisition: SetOneShot", hr);
            continue;
        }
        // The old format block must go before the struct is overwritten, or it would leak. The
        // callback's mVideoInfo pointed into it, and Init below replaces that pointer.
        FreeConnectedMediaType();
        hr = mGrabber->GetConnectedMediaType(&mConnectedMediaType);
        if (FAILED(hr)) {
            fail("PrepareAcquisition: GetConnectedMediaType", hr);
            continue;
        }

        // The system's own frame callback, wherever the system stands among
        // the configuration's systems. The graph is stopped: no streaming
        // thread is inside it while it is set up again.
        mSampleGrabberCB = &mFrameCallback;
        mSampleGrabberCB->Init(this, channel, &mConnectedMediaType);
        // Init comes before this call and this call before Run, so the first sample meets a
        // callback that is fully set up. The 0 selects SampleCB.
        hr = mGrabber->SetCallback(mSampleGrabberCB, 0);
        if (FAILED(hr)) {
            fail("PrepareAcquisition: SetCallback", hr);
            continue;
        }
        hr = mGraph->QueryInterface(IID_IMediaControl, mControl.PutVoid());
        if (FAILED(hr)) {
            fail("PrepareAcquisition: QueryInterface", hr);
            continue;
        }
        hr = mControl->Run();
        // Run may return S_FALSE while the filters are still changing state; that counts as
        // success here.
        if (FAILED(hr)) {
            fail("PrepareAcquisition: Run", hr);
            // Besides not available: why, when another program holds the camera.
            if (hr == E_DEVICE_BUSY) {
                driver::CallHostMessage(driver::TimeStampNow(), MS_ERROR,
                                        resources::FillText(resources::IDS_CAMERA_BUSY, {channelName}));
            }
            continue;
        }
    }
    driver::CallStatusText(nullptr);
    return S_OK;
}

HRESULT CVideoSystem::StartAcquisition(char16_t*) {
    // Null when no channel got as far as its callback setup in PrepareAcquisition.
    if (mSampleGrabberCB != nullptr) mSampleGrabberCB->SetStarted();
    return S_OK;
}

// The graph keeps running: later samples count as dropped after stop.
HRESULT CVideoSystem::StopAcquisition(char16_t*) {
    if (mSampleGrabberCB != nullptr) mSampleGrabberCB->SetStopped();
    return S_OK;
}

// All children share the one mControl, so a second active child merely repeats the Stop. The
// statistics are traced even if stopping failed.
HRESULT CVideoSystem::FinishAcquisition(char16_t*) {
    const std::uint16_t count = GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        CNode* child = GetChildNode(i);
        if (!child->IsValidAndActive() || !mControl) continue;
        const HRESULT hr = mControl->Stop();
        if (FAILED(hr)) driver::TraceStepError("FinishAcquisition: Stop", hr);
    }
    if (mSampleGrabberCB != nullptr) mSampleGrabberCB->TraceStatistics();
    return S_OK;
}

// Safe to repeat: with no graph the first block is skipped and the resets find empty pointers. The
// graph is stopped, then disconnected, then released.
void CVideoSystem::ReleaseGraph() {
    if (mGraph) {
        // A running graph refuses to disconnect, and no frame callback may
        // run once the system starts to go.
        ComPtr<IMediaControl> control = mControl;
        // Before the first PrepareAcquisition, or after one that failed early, mControl is empty,
        // so the interface is fetched from the graph itself.
        if (!control) (void)mGraph->QueryInterface(IID_IMediaControl, control.PutVoid());
        if (control) (void)control->Stop();
        // Disconnect acts on one pin only, so both ends of a link are named. A link that was never
        // made is left out.
        if (SUCCEEDED(mConnectSourceResult)) {
            (void)mGraph->Disconnect(mSourceOut.Get());
            (void)mGraph->Disconnect(mGrabberIn.Get());
        }
        if (SUCCEEDED(mConnectGrabResult)) {
            (void)mGraph->Disconnect(mGrabberOut.Get());
            (void)mGraph->Disconnect(mRendererIn.Get());
        }
    }
    // Back to failed, so that a later call does not disconnect pins of a graph that is already
    // gone.
    mConnectSourceResult = E_FAIL;
    mConnectGrabResult = E_FAIL;
    // This is also a reference to the graph, so it has to go before mGraph for that one to be the
    // last. Pins and filters follow the same order, from the parts to the whole.
    mControl.Reset();
    mSourceOut.Reset();
    mGrabberIn.Reset();
    mGrabberOut.Reset();
    mDecoderIn.Reset();
    mDecoderOut.Reset();
    mRendererIn.Reset();
    mGrabber.Reset();
    mGrabberFilter.Reset();
    mAviDecoder.Reset();
    mNullRenderer.Reset();
    mSource.Reset();
    mBuild.Reset();
    mGraph.Reset();  // the last reference: the graph stops its streaming threads
}

void CVideoSystem::FreeConnectedMediaType() {
    FreeMediaType(mConnectedMediaType);
    // Zeroed after the release so that no stale pointer or size remains: a second call, such as
    // the destructor's, then finds no format block to free.
    std::memset(&mConnectedMediaType, 0, sizeof(mConnectedMediaType));
}
