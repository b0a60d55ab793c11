// The objects of the capture layer: device enumeration (enumerator, monikers,
// property bags), filters with their pins, the filter graph with its
// streaming threads, the capture graph builder and the sample grabber.
//
// Ownership: the graph holds a reference to every filter added to it and
// clears the filters' link back to it when it goes; pins live inside their
// filter and share its count; a connection holds no reference (both ends are
// in the same graph, which breaks every connection when it goes). A running
// stream holds its grabber.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/backend.h"
#include "platform/capture/capture_layer.h"
#include "platform/text.h"
#include "platform/win32/worker.h"

namespace dshow {

namespace {

// Raised by the constructor of Object and lowered by its destructor, so it covers filters,
// enumerators and samples alike. Pins are not derived from Object and do not count on their own.
std::atomic<std::int64_t> g_liveObjects{0};

// Reference counting and QueryInterface for an object with the interfaces I...
template <class First, class... Rest>
class Object : public First, public Rest... {
public:
    Object() { g_liveObjects.fetch_add(1); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() { g_liveObjects.fetch_sub(1); }

    // Each match is cast to its own interface base, because with several bases the pointers differ
    // and a wrong one would lead to the wrong method table. IUnknown is answered through the first
    // interface, so an object gives the same identity pointer at every query. On failure the
    // output stays null.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == First::iid) {
            *out = static_cast<First*>(this);
        } else {
            (void)((iid == Rest::iid ? (*out = static_cast<Rest*>(this), true) : false) || ...);
        }
        if (*out == nullptr) return QueryMore(iid, out);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override {
        // fetch_sub returns the count before the subtraction, so just one thread sees zero left
        // and deletes. After the delete only the local value may be used.
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Interfaces beyond the listed ones; must AddRef what it returns.
    virtual HRESULT QueryMore(const IID&, void**) { return E_NOINTERFACE; }

private:
    // Starts at one for the creator. The result of new is therefore handed out or adopted without
    // an AddRef, or released once a QueryInterface has added the caller's own reference.
    std::atomic<ULONG> refs_{1};
};

// Puts the argument into the call name, as in "IPropertyBag::Read(FriendlyName)", so that a fault
// rule can fail one property or one filter and let the others pass.
std::string CallName(const char* method, std::u16string_view argument) {
    return std::string(method) + "(" + platform::Utf16ToUtf8(argument) + ")";
}

// --- samples -----------------------------------------------------------------

class MediaSample final : public Object<IMediaSample> {
public:
    // The sample borrows the bytes of the streaming thread's frame buffer, which is filled again
    // for the next picture. A callback may keep the sample with AddRef, but has to copy the
    // picture if it needs it after returning.
    MediaSample(BYTE* data, LONG size, std::optional<REFERENCE_TIME> time)
        : data_(data), size_(size), time_(time) {}
    HRESULT GetPointer(BYTE** data) override {
        if (data == nullptr) return E_POINTER;
        *data = data_;
        return S_OK;
    }
    LONG GetSize() override { return size_; }
    HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
        if (start == nullptr || end == nullptr) return E_POINTER;
        // Without a capture time the outputs stay untouched. With one, the end is just a filler of
        // start + 1, and the result is a success code other than S_OK, so callers should test with
        // FAILED or SUCCEEDED.
        if (!time_) return VFW_E_SAMPLE_TIME_NOT_SET;
        *start = *time_;
        *end = *time_ + 1;
        return VFW_S_NO_STOP_TIME;
    }

private:
    BYTE* data_;
    LONG size_;
    std::optional<REFERENCE_TIME> time_;
};

// --- filters and pins --------------------------------------------------------

class FilterGraph;
class FilterCore;

// Not built on Object, because a pin has no count of its own: it belongs to its filter and
// forwards counting there. The graph and the grabber work on its fields directly.
class Pin final : public IPin, public IAMStreamConfig {
public:
    Pin(FilterCore* owner, PIN_DIRECTION direction, std::size_t index, bool streamConfig)
        : owner_(owner), direction_(direction), index_(index), streamConfig_(streamConfig) {}

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT QueryDirection(PIN_DIRECTION* direction) override {
        if (direction == nullptr) return E_POINTER;
        *direction = direction_;
        return S_OK;
    }

    HRESULT GetFormat(AM_MEDIA_TYPE** out) override;
    HRESULT GetNumberOfCapabilities(int* count, int* capsSize) override;
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** out, BYTE* caps) override;
    HRESULT SetFormat(AM_MEDIA_TYPE* type) override;

    FilterCore* owner_;
    PIN_DIRECTION direction_;
    std::size_t index_;  // the device's pin index for capture pins
    bool streamConfig_;
    Pin* peer_ = nullptr;     // host thread; graph lock not needed
    VideoFormat connected_;   // valid while peer_ is set
};

// What every filter has besides its interfaces.
class FilterCore {
public:
    // The part of a filter that does not depend on its interface list. The graph reaches it from
    // an IBaseFilter by dynamic_cast, which also tells this layer's filters from foreign ones. It
    // has no reference count; counting goes through AsFilter.
    virtual ~FilterCore() = default;
    virtual IBaseFilter* AsFilter() = 0;
    // The capture device behind a capture filter, else null.
    virtual Device* CaptureDevice() { return nullptr; }
    std::shared_ptr<Device> device;

    std::vector<std::unique_ptr<Pin>> pins;
    FilterGraph* graph = nullptr;  // set while the filter is in a graph
};

class PinEnum final : public Object<IEnumPins> {
public:
    // The enumerator reads the filter's pin list directly, so it holds a reference to the filter
    // for as long as it exists.
    explicit PinEnum(FilterCore* filter) : filter_(filter) { filter_->AsFilter()->AddRef(); }
    ~PinEnum() override { filter_->AsFilter()->Release(); }
    // Each pin returned carries a reference the caller must release. Asking for 3 from a filter
    // with 2 pins stores 2, sets fetched to 2 and returns S_FALSE, so a short result can still
    // hold pins.
    HRESULT Next(ULONG count, IPin** out, ULONG* fetched) override {
        if (out == nullptr) return E_POINTER;
        ULONG n = 0;
        while (n < count && position_ < filter_->pins.size()) {
            Pin* pin = filter_->pins[position_++].get();
            pin->AddRef();
            out[n++] = pin;
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }

private:
    FilterCore* filter_;
    std::size_t position_ = 0;
};

// A filter with the interfaces I... besides IBaseFilter.
template <class... I>
class Filter : public Object<IBaseFilter, I...>, public FilterCore {
public:
    IBaseFilter* AsFilter() override { return this; }
    HRESULT EnumPins(IEnumPins** out) override {
        if (out == nullptr) return E_POINTER;
        // For filters without a capture device the pointer is null, and only the global fault
        // table applies.
        const HRESULT fault = InjectedFault(CaptureDevice(), "IBaseFilter::EnumPins");
        if (FAILED(fault)) {
            *out = nullptr;
            return fault;
        }
        *out = new PinEnum(this);
        return S_OK;
    }
};

HRESULT Pin::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPin) {
        *out = static_cast<IPin*>(this);
    } else if (iid == IID_IAMStreamConfig) {
        const HRESULT fault = InjectedFault(owner_->CaptureDevice(), "IPin::QueryInterface(IID_IAMStreamConfig)");
        if (FAILED(fault)) return fault;
        // Only capture filters create pins with this flag set; the others pass false. The stream
        // configuration methods rely on that when they use the capture device without a null
        // check.
        if (!streamConfig_) return E_NOINTERFACE;
        *out = static_cast<IAMStreamConfig*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// A reference to a pin is a reference to its filter, so a caller that holds nothing but a pin
// keeps the filter and its other pins alive.
ULONG Pin::AddRef() { return owner_->AsFilter()->AddRef(); }
ULONG Pin::Release() { return owner_->AsFilter()->Release(); }

HRESULT Pin::GetFormat(AM_MEDIA_TYPE** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Device* device = owner_->CaptureDevice();
    const HRESULT fault = InjectedFault(device, "IAMStreamConfig::GetFormat");
    if (FAILED(fault)) return fault;
    // The device is asked at each call instead of once, so a format applied after the filter was
    // made shows up here.
    const std::vector<PinConfig> configs = device->Pins();
    *out = NewMediaType(configs.at(index_).current);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT Pin::GetNumberOfCapabilities(int* count, int* capsSize) {
    if (count == nullptr || capsSize == nullptr) return E_POINTER;
    Device* device = owner_->CaptureDevice();
    const HRESULT fault = InjectedFault(device, "IAMStreamConfig::GetNumberOfCapabilities");
    if (FAILED(fault)) return fault;
    *count = static_cast<int>(device->Pins().at(index_).capabilities.size());
    *capsSize = 128;  // the size of the capability record the caller may pass
    return S_OK;
}

// An index out of range gives S_FALSE with a null output, which FAILED does not catch; callers
// have to compare with S_OK or test the pointer. The capability record is left unfilled.
HRESULT Pin::GetStreamCaps(int index, AM_MEDIA_TYPE** out, BYTE*) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Device* device = owner_->CaptureDevice();
    const HRESULT fault = InjectedFault(device, "IAMStreamConfig::GetStreamCaps");
    if (FAILED(fault)) return fault;
    const std::vector<VideoFormat> caps = device->Pins().at(index_).capabilities;
    if (index < 0 || static_cast<std::size_t>(index) >= caps.size()) return S_FALSE;
    *out = NewMediaType(caps[static_cast<std::size_t>(index)]);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT Pin::SetFormat(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return E_POINTER;
    Device* device = owner_->CaptureDevice();
    const HRESULT fault = InjectedFault(device, "IAMStreamConfig::SetFormat");
    if (FAILED(fault)) return fault;
    // Connect copies the format into both pins, so a change afterwards would leave them describing
    // the wrong picture. The format has to be set before the pin is connected.
    if (peer_ != nullptr) return VFW_E_ALREADY_CONNECTED;
    VideoFormat format;
    if (!FormatOfMediaType(*type, &format)) return VFW_E_INVALIDMEDIATYPE;
    return device->ApplyFormat(index_, format);
}

// The filter of a capture device: its pins as the device lists them.
class CaptureFilter final : public Filter<> {
public:
    // Pins are created once, in the device's order, and the loop index is what later addresses the
    // device in Pins, ApplyFormat and OpenStream. A device must therefore keep the order of its
    // pins.
    explicit CaptureFilter(std::shared_ptr<Device> captureDevice) {
        device = std::move(captureDevice);
        const std::vector<PinConfig> configs = device->Pins();
        for (std::size_t i = 0; i < configs.size(); ++i) {
            pins.push_back(std::make_unique<Pin>(this, configs[i].direction, i, configs[i].streamConfig));
        }
    }
    Device* CaptureDevice() override { return device.get(); }
};

// The analog crossbar the capture graph builder finds upstream of a device.
class CrossbarFilter final : public Filter<IAMCrossbar> {
public:
    // Remembers the device so that the graph can find the crossbar again, but does not override
    // CaptureDevice. That stays null, so the crossbar never counts as a source of frames.
    explicit CrossbarFilter(std::shared_ptr<Device> forDevice) { device = std::move(forDevice); }
};

// AVI Decompressor (one input, one output) and Null Renderer (one input).
class PlainFilter final : public Filter<> {
public:
    explicit PlainFilter(bool withOutput) {
        // The input goes first because Connect takes the front pin of such a filter as the one its
        // output draws from.
        pins.push_back(std::make_unique<Pin>(this, PINDIR_INPUT, 0, false));
        if (withOutput) pins.push_back(std::make_unique<Pin>(this, PINDIR_OUTPUT, 1, false));
    }
};

class SampleGrabberFilter final : public Filter<ISampleGrabber> {
public:
    SampleGrabberFilter() {
        // All-zero ids equal GUID_NULL, which Accepts treats as no restriction, so a grabber
        // without a SetMediaType call takes any video the graph offers.
        std::memset(&accepted_, 0, sizeof(accepted_));
        pins.push_back(std::make_unique<Pin>(this, PINDIR_INPUT, 0, false));
        pins.push_back(std::make_unique<Pin>(this, PINDIR_OUTPUT, 1, false));
    }
    // Drops the callback reference through the same path as a caller would; with a null callback
    // no fault rule is asked, so this cannot be made to fail.
    ~SampleGrabberFilter() override { SetCallback(nullptr, 0); }

    Pin* Input() { return pins[0].get(); }
    Pin* Output() { return pins[1].get(); }

    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override {
        const HRESULT fault = InjectedFault(nullptr, "ISampleGrabber::SetMediaType");
        if (FAILED(fault)) return fault;
        if (type == nullptr) return E_POINTER;
        // A plain structure copy, so for a moment it shares the caller's pointers. They are
        // cleared at once, as the grabber neither owns nor frees that block.
        accepted_ = *type;
        accepted_.pbFormat = nullptr;  // only the three ids matter
        accepted_.cbFormat = 0;
        accepted_.pUnk = nullptr;
        return S_OK;
    }
    // The argument is not used: pictures go straight to the callback and no copy is kept for later
    // reading.
    HRESULT SetBufferSamples(BOOL) override { return InjectedFault(nullptr, "ISampleGrabber::SetBufferSamples"); }
    HRESULT SetOneShot(BOOL) override { return InjectedFault(nullptr, "ISampleGrabber::SetOneShot"); }
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
        const HRESULT fault = InjectedFault(nullptr, "ISampleGrabber::GetConnectedMediaType");
        if (FAILED(fault)) return fault;
        if (type == nullptr) return E_POINTER;
        if (Input()->peer_ == nullptr) return VFW_E_NOT_CONNECTED;
        // Built from the input pin's connected format, which is the one Accepts settled on and may
        // differ in subtype from the camera's own.
        AM_MEDIA_TYPE* made = NewMediaType(Input()->connected_);
        if (made == nullptr) return E_OUTOFMEMORY;
        *type = *made;  // the block moves to the caller
        // Frees the outer structure alone. DeleteMediaType would also free the format block that
        // the caller has just received and must release with FreeMediaType.
        CoTaskMemFree(made);
        return S_OK;
    }
    // Must not be called from inside the callback: Deliver holds the same mutex during the call,
    // and the thread would wait for itself. Fault rules apply to setting a callback only, so
    // clearing one succeeds even while a rule is active.
    HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) override {
        if (callback != nullptr) {
            const HRESULT fault = InjectedFault(nullptr, "ISampleGrabber::SetCallback");
            if (FAILED(fault)) return fault;
            callback->AddRef();
        }
        ISampleGrabberCB* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            old = callback_;
            callback_ = callback;
            which_ = which;
        }
        // Released after the lock is gone, since the last Release runs the callback's destructor,
        // and foreign code should not run while the mutex is held.
        if (old != nullptr) old->Release();
        return S_OK;
    }

    // Whether the grabber takes a stream of this format; the RGB24 it asks
    // for is made from any video the capture filters give.
    bool Accepts(const VideoFormat& source, VideoFormat* connected) const {
        if (!(accepted_.majortype == GUID_NULL) && !(accepted_.majortype == MEDIATYPE_Video)) return false;
        if (!(accepted_.formattype == GUID_NULL) && !(accepted_.formattype == FORMAT_VideoInfo)) return false;
        *connected = source;
        // Frame sources hand out RGB24 whatever the camera's native subtype, so a YUY2 camera at
        // 640 x 480 connects as RGB24 at the same size and interval. An unset subtype is treated
        // as a request for RGB24.
        if (accepted_.subtype == GUID_NULL || accepted_.subtype == MEDIASUBTYPE_RGB24) {
            connected->subtype = MEDIASUBTYPE_RGB24;
            return true;
        }
        return accepted_.subtype == source.subtype;
    }

    // Streaming thread: one sample to the callback.
    void Deliver(std::vector<std::uint8_t>& frame, double sampleTime, std::optional<REFERENCE_TIME> captured) {
        // The callback is called under the lock, so that SetCallback(null)
        // returns only once no call is left in progress.
        std::lock_guard<std::mutex> lock(callbackMutex_);
        if (callback_ == nullptr) return;
        auto* sample = new MediaSample(frame.data(), static_cast<LONG>(frame.size()), captured);
        // Mode 0 passes the sample object with its capture time; other values pass the raw bytes,
        // without the capture time.
        if (which_ == 0) {
            (void)callback_->SampleCB(sampleTime, sample);
        } else {
            (void)callback_->BufferCB(sampleTime, frame.data(), static_cast<LONG>(frame.size()));
        }
        // Gives up the creator's reference; the object lives on if the callback took one of its
        // own.
        sample->Release();
    }

    // Streaming thread: the stream has ended on its own.
    void DeliverFault(const StreamFault& fault) {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        if (callback_ == nullptr) return;
        IStreamFaultCB* faultCallback = nullptr;
        // The fault interface is optional. A callback that does not offer it is not told, and its
        // stream simply goes quiet.
        if (FAILED(callback_->QueryInterface(IID_IStreamFaultCB, reinterpret_cast<void**>(&faultCallback))) ||
            faultCallback == nullptr) {
            return;
        }
        faultCallback->StreamFault(fault.code, fault.text.c_str());
        faultCallback->Release();
    }

private:
    AM_MEDIA_TYPE accepted_;
    std::mutex callbackMutex_;
    ISampleGrabberCB* callback_ = nullptr;  // guarded by callbackMutex_
    LONG which_ = 0;                        // guarded by callbackMutex_
};

// --- the filter graph --------------------------------------------------------

class FilterGraph final : public Object<IGraphBuilder, IMediaFilter, IMediaControl> {
public:
    // The order matters. Streaming threads use the grabbers, so they end first; then links are
    // cleared, as a filter that someone else still holds outlives the graph; Release comes last
    // because it may delete the filter together with its pins.
    ~FilterGraph() override {
        StopStreams();
        for (Entry& entry : filters_) {
            for (auto& pin : entry.core->pins) pin->peer_ = nullptr;
            entry.core->graph = nullptr;
            entry.filter->Release();
        }
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        // These two queries can be made to fail by rule, and the fault is asked before the base
        // class has checked the output pointer, hence the null test here.
        if (iid == IID_IMediaFilter || iid == IID_IMediaControl) {
            const HRESULT fault = InjectedFault(
                nullptr, iid == IID_IMediaFilter ? "QueryInterface(IID_IMediaFilter)" : "QueryInterface(IID_IMediaControl)");
            if (FAILED(fault)) {
                if (out != nullptr) *out = nullptr;
                return fault;
            }
        }
        return Object::QueryInterface(iid, out);
    }

    HRESULT AddFilter(IBaseFilter* filter, const char16_t* name) override {
        const std::u16string filterName = name != nullptr ? name : u"";
        const HRESULT fault = InjectedFault(nullptr, CallName("IGraphBuilder::AddFilter", filterName));
        if (FAILED(fault)) return fault;
        if (filter == nullptr) return E_POINTER;
        // A cast across to a sibling base. It yields null for a filter that was not made by this
        // layer, and such a filter is refused because the graph could not reach its pins.
        auto* core = dynamic_cast<FilterCore*>(filter);
        if (core == nullptr) return E_INVALIDARG;
        if (core->graph != nullptr) return E_INVALIDARG;  // in a graph already
        filter->AddRef();
        // A plain back pointer without a reference, since a counted one would form a cycle with
        // the reference the graph holds on the filter. The graph's destructor has to clear it.
        core->graph = this;
        filters_.push_back(Entry{filter, core, filterName});
        return S_OK;
    }

    HRESULT Connect(IPin* out, IPin* in) override {
        const HRESULT fault = InjectedFault(nullptr, "IGraphBuilder::Connect");
        if (FAILED(fault)) return fault;
        // The cast also gives null for a pin of a foreign class, so such a pin is reported as
        // E_POINTER just like a null argument.
        auto* from = dynamic_cast<Pin*>(out);
        auto* to = dynamic_cast<Pin*>(in);
        if (from == nullptr || to == nullptr) return E_POINTER;
        // Both filters must have been added to this graph before their pins can be joined.
        if (from->owner_->graph != this || to->owner_->graph != this) return VFW_E_NOT_IN_GRAPH;
        if (from->direction_ != PINDIR_OUTPUT || to->direction_ != PINDIR_INPUT) return VFW_E_CANNOT_CONNECT;
        if (from->peer_ != nullptr || to->peer_ != nullptr) return VFW_E_ALREADY_CONNECTED;
        if (running_) return VFW_E_NOT_STOPPED;

        VideoFormat format;
        if (Device* device = from->owner_->CaptureDevice()) {
            format = device->Pins().at(from->index_).current;
            const bool convertible = format.subtype == MEDIASUBTYPE_RGB24 ||
                                     format.subtype == MEDIASUBTYPE_YUY2 ||
                                     format.subtype == MEDIASUBTYPE_MJPG;
            // Only the height may be negative, which in bitmap headers marks rows stored top-down.
            if (!format.video || !format.videoInfo || !convertible || format.width <= 0 ||
                format.height == 0) {
                return VFW_E_CANNOT_CONNECT;
            }
        } else {
            // Other filters pass on what their input receives.
            Pin* input = from->owner_->pins.front().get();
            // Formats travel downstream, so connections are made from the camera outwards. Joining
            // grabber and renderer before camera and grabber fails here, because the grabber has
            // no format to pass on yet.
            if (input->direction_ != PINDIR_INPUT || input->peer_ == nullptr) return VFW_E_NOT_CONNECTED;
            format = input->connected_;
        }
        // A grabber may turn the format into RGB24; a plain filter takes it as offered. The input
        // pin of a capture filter is never a target.
        if (auto* grabber = dynamic_cast<SampleGrabberFilter*>(to->owner_)) {
            VideoFormat taken;
            if (!grabber->Accepts(format, &taken)) return VFW_E_CANNOT_CONNECT;
            format = taken;
        } else if (to->owner_->CaptureDevice() != nullptr) {
            return VFW_E_CANNOT_CONNECT;
        }
        // Both ends change together and only after every check, so a refused connection leaves the
        // pins as they were.
        from->peer_ = to;
        to->peer_ = from;
        from->connected_ = format;
        to->connected_ = format;
        return S_OK;
    }

    HRESULT Disconnect(IPin* pin) override {
        auto* p = dynamic_cast<Pin*>(pin);
        if (p == nullptr) return E_POINTER;
        if (p->owner_->graph != this) return VFW_E_NOT_IN_GRAPH;
        if (running_) return VFW_E_NOT_STOPPED;
        if (p->peer_ == nullptr) return S_FALSE;
        // Clears this end alone. The other pin keeps its link until it is disconnected too, and
        // Connect refuses it until then, so callers need one call for each end.
        p->peer_ = nullptr;
        return S_OK;
    }

    HRESULT SetSyncSource(IReferenceClock*) override {
        // The clock is not used, since nothing here paces frames by it; sample times are worked
        // out in Pump.
        return InjectedFault(nullptr, "IMediaFilter::SetSyncSource");
    }

    // Works in two passes: first all streams are opened, then their threads are started. A camera
    // that cannot be opened thus makes the call fail before any picture is delivered. A graph
    // without a directly fed grabber still counts as running, just with no streams.
    HRESULT Run() override {
        const HRESULT fault = InjectedFault(nullptr, "IMediaControl::Run");
        if (FAILED(fault)) return fault;
        if (running_) return S_OK;
        // One stream for every grabber fed straight by a capture pin.
        std::vector<std::unique_ptr<Stream>> streams;
        for (Entry& entry : filters_) {
            auto* grabber = dynamic_cast<SampleGrabberFilter*>(entry.core);
            if (grabber == nullptr) continue;
            Pin* source = grabber->Input()->peer_;
            // Checks the link from both ends, because Disconnect clears one side at a time; a
            // half-broken connection gets no stream.
            if (source == nullptr || source->peer_ != grabber->Input()) continue;
            Device* device = source->owner_->CaptureDevice();
            if (device == nullptr) continue;
            auto stream = std::make_unique<Stream>();
            HRESULT failure = VFW_E_CANNOT_CONNECT;
            stream->frames = device->OpenStream(source->index_, &failure);
            // The earlier streams are closed by the local vector. A source that gives null without
            // a failing code is still reported as an error, through the fallback.
            if (!stream->frames) return FAILED(failure) ? failure : VFW_E_CANNOT_CONNECT;
            stream->grabber = grabber;
            grabber->AddRef();
            streams.push_back(std::move(stream));
        }
        for (auto& stream : streams) {
            // The raw pointer stays valid when the vector is moved into streams_, because each
            // Stream is allocated on its own. The second function passed to the worker ends a wait
            // inside Next, so a stop need not sit through a whole frame interval.
            Stream* s = stream.get();
            if (!s->worker.Start([s](const platform::StopToken& token) { s->Pump(token); },
                                 [s] { s->frames->Interrupt(); })) {
                // Threads already started use grabbers and frame sources that are about to go, so
                // all of them are stopped before returning.
                for (auto& started : streams) started->worker.Stop(INFINITE);
                return E_OUTOFMEMORY;
            }
        }
        streams_ = std::move(streams);
        running_ = true;
        return S_OK;
    }

    HRESULT Stop() override {
        // A fault injected here leaves the streams running and the graph still marked as running.
        // The destructor calls StopStreams directly and so is not affected by the rule.
        const HRESULT fault = InjectedFault(nullptr, "IMediaControl::Stop");
        if (FAILED(fault)) return fault;
        StopStreams();
        return S_OK;
    }

    // Looks for the crossbar made for this very device, so two cameras in one graph each keep
    // their own. On success the output carries a reference for the caller.
    bool Contains(const std::shared_ptr<Device>& device, IBaseFilter** crossbar) {
        for (Entry& entry : filters_) {
            if (dynamic_cast<CrossbarFilter*>(entry.core) != nullptr && entry.core->device == device) {
                entry.filter->AddRef();
                *crossbar = entry.filter;
                return true;
            }
        }
        return false;
    }

private:
    struct Entry {
        // Both pointers lead to the same object: this one is used for counting, the other for pins
        // and graph link.
        IBaseFilter* filter;  // one reference
        FilterCore* core;
        std::u16string name;
    };

    // The streaming thread of one capture pin and the grabber it feeds.
    struct Stream {
        std::unique_ptr<FrameSource> frames;
        SampleGrabberFilter* grabber = nullptr;  // one reference
        platform::Worker worker;
        ~Stream() {
            // The thread has to end before anything it uses goes. Only then is the grabber
            // released, and the frame source is destroyed after this body, with the members.
            worker.Stop(INFINITE);
            if (grabber != nullptr) grabber->Release();
        }
        void Pump(const platform::StopToken& token) {
            std::vector<std::uint8_t> frame;
            const auto start = std::chrono::steady_clock::now();
            std::optional<REFERENCE_TIME> firstCapture;
            while (frames->Next(frame, token)) {
                // Stream time: from the device's own frame clock where it has one.
                double sampleTime =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const std::optional<REFERENCE_TIME> captured = frames->CaptureTime();
                if (captured) {
                    if (!firstCapture) firstCapture = captured;
                    // Times count from the first stamped frame. With stamps of 50000000 and
                    // 50400000 the frames get 0.0 and 0.04 seconds. A frame without a stamp keeps
                    // the time since the thread started.
                    sampleTime = static_cast<double>(*captured - *firstCapture) / 1e7;
                }
                grabber->Deliver(frame, sampleTime, captured);
            }
            // Next returns false for a stop as well as for a failure. A requested stop is no
            // fault, so the callback hears only of streams that ended by themselves.
            if (token.StopRequested()) return;
            if (const std::optional<StreamFault> fault = frames->Fault()) grabber->DeliverFault(*fault);
        }
    };

    // Waits for every streaming thread, and so for a callback in progress.
    void StopStreams() {
        // Waits without a limit, so the graph must not be stopped from inside a grabber callback:
        // the streaming thread would be waiting for its own end.
        for (auto& stream : streams_) stream->worker.Stop(INFINITE);
        streams_.clear();
        running_ = false;
    }

    std::vector<Entry> filters_;
    std::vector<std::unique_ptr<Stream>> streams_;
    bool running_ = false;
};

// --- capture graph builder ---------------------------------------------------

class CaptureGraphBuilder final : public Object<ICaptureGraphBuilder2> {
public:
    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        const HRESULT fault = InjectedFault(nullptr, "ICaptureGraphBuilder2::SetFiltergraph");
        if (FAILED(fault)) return fault;
        if (graph == nullptr) return E_POINTER;
        // The graph is set once; a second call is refused, even with the same graph.
        if (graph_) return E_UNEXPECTED;
        graph->AddRef();
        graph_ = ComPtr<IGraphBuilder>::Adopt(graph);
        return S_OK;
    }

    // Serves a single purpose, finding the crossbar upstream of a capture filter. The category and
    // media type arguments are ignored, and other interfaces are refused.
    HRESULT FindInterface(const GUID*, const GUID*, IBaseFilter* filter, const IID& iid,
                          void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        auto* core = dynamic_cast<FilterCore*>(filter);
        if (core == nullptr) return E_POINTER;
        const HRESULT fault = InjectedFault(core->CaptureDevice(), "ICaptureGraphBuilder2::FindInterface");
        if (FAILED(fault)) return fault;
        if (!(iid == IID_IAMCrossbar)) return E_NOINTERFACE;
        if (!graph_) return E_UNEXPECTED;
        auto* graph = dynamic_cast<FilterGraph*>(graph_.Get());
        // The capture filter must already be in the graph this builder was given; a device without
        // a crossbar gives the same E_FAIL.
        if (core->CaptureDevice() == nullptr || !core->device->HasCrossbar() || graph == nullptr ||
            core->graph != graph) {
            return E_FAIL;
        }
        // The builder puts the crossbar into the graph the first time.
        ComPtr<IBaseFilter> crossbar;
        if (!graph->Contains(core->device, crossbar.Put())) {
            // The local pointer takes over the creator's reference and AddFilter adds the graph's
            // own. If adding fails, the local one is the last and the crossbar goes with it.
            crossbar = ComPtr<IBaseFilter>::Adopt(new CrossbarFilter(core->device));
            const HRESULT added = graph->AddFilter(crossbar.Get(), u"Analog Video Crossbar");
            if (FAILED(added)) return added;
        }
        return crossbar->QueryInterface(iid, out);
    }

private:
    ComPtr<IGraphBuilder> graph_;
};

// --- device enumeration ------------------------------------------------------

class PropertyBag final : public Object<IPropertyBag> {
public:
    explicit PropertyBag(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    HRESULT Read(const char16_t* name, VARIANT* value, void*) override {
        if (name == nullptr || value == nullptr) return E_POINTER;
        const std::u16string property = name;
        const HRESULT fault = InjectedFault(device_.get(), CallName("IPropertyBag::Read", property));
        if (FAILED(fault)) return fault;
        std::optional<std::u16string> text;
        if (property == u"FriendlyName") {
            text = device_->FriendlyName();
        } else if (property == u"DevicePath") {
            text = device_->DevicePath();
        }
        if (!text) return E_PROP_NOT_FOUND;
        // One extra unit for the terminator: a name of 3 characters takes 4 units, or 8 bytes.
        auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((text->size() + 1) * sizeof(char16_t)));
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy, text->c_str(), (text->size() + 1) * sizeof(char16_t));
        // The old text is freed only once the new one is ready, so a failed read leaves the value
        // unchanged. The caller must have initialised the value, since whatever pointer it holds
        // is freed here.
        VariantClear(value);
        value->vt = VT_BSTR_TEXT;
        value->bstrVal = copy;
        return S_OK;
    }

private:
    std::shared_ptr<Device> device_;
};

class Moniker final : public Object<IMoniker> {
public:
    explicit Moniker(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    HRESULT BindToStorage(void*, IMoniker*, const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const HRESULT fault = InjectedFault(device_.get(), "IMoniker::BindToStorage");
        if (FAILED(fault)) return fault;
        if (!(iid == IID_IPropertyBag)) return E_NOINTERFACE;
        *out = static_cast<IPropertyBag*>(new PropertyBag(device_));
        return S_OK;
    }
    HRESULT BindToObject(void*, IMoniker*, const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const HRESULT fault = InjectedFault(device_.get(), "IMoniker::BindToObject");
        if (FAILED(fault)) return fault;
        // Each bind makes a new filter, but all filters of one moniker share its device and thus
        // its current format. If the requested interface is not found, the adopted reference is
        // the last one and the filter is deleted on return.
        ComPtr<IBaseFilter> filter = ComPtr<IBaseFilter>::Adopt(new CaptureFilter(device_));
        return filter->QueryInterface(iid, out);
    }

private:
    std::shared_ptr<Device> device_;
};

class MonikerEnum final : public Object<IEnumMoniker> {
public:
    explicit MonikerEnum(std::vector<std::shared_ptr<Device>> devices) : devices_(std::move(devices)) {}
    HRESULT Next(ULONG count, IMoniker** out, ULONG* fetched) override {
        if (out == nullptr) return E_POINTER;
        const HRESULT fault = InjectedFault(nullptr, "IEnumMoniker::Next");
        // Compares with S_OK instead of using FAILED, so a rule can also inject S_FALSE and make
        // the list appear to end early. Nothing is written to the output array in that case.
        if (fault != S_OK) {
            if (fetched != nullptr) *fetched = 0;
            return fault;
        }
        ULONG n = 0;
        while (n < count && position_ < devices_.size()) out[n++] = new Moniker(devices_[position_++]);
        if (fetched != nullptr) *fetched = n;
        // The creator's reference of each new moniker passes to the caller. With fewer devices
        // left than asked for, the result is S_FALSE, yet the ones counted in fetched are valid
        // and must be released.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        const HRESULT fault = InjectedFault(nullptr, "IEnumMoniker::Reset");
        if (FAILED(fault)) return fault;
        // Rewinds over the devices found when the enumerator was made. To see a camera plugged in
        // since, a new enumerator is needed.
        position_ = 0;
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<Device>> devices_;
    std::size_t position_ = 0;
};

class DeviceEnumerator final : public Object<ICreateDevEnum> {
public:
    explicit DeviceEnumerator(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    HRESULT CreateClassEnumerator(const GUID& category, IEnumMoniker** out, DWORD) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const HRESULT fault = InjectedFault(nullptr, "ICreateDevEnum::CreateClassEnumerator");
        if (FAILED(fault)) return fault;
        // S_FALSE comes with a null enumerator and passes a FAILED test, so callers have to check
        // for S_OK or for the pointer before using it.
        if (!(category == CLSID_VideoInputDeviceCategory) || !backend_) return S_FALSE;
        std::vector<std::shared_ptr<Device>> devices = backend_->Devices();
        if (devices.empty()) return S_FALSE;  // an empty category has no enumerator
        *out = new MonikerEnum(std::move(devices));
        return S_OK;
    }

private:
    std::shared_ptr<Backend> backend_;
};

// Also serves as the list of classes that can be created, since a null name means not registered.
// A class added here needs its own branch in CoCreateInstance as well, or it would fall into the
// last one and come out as a Null Renderer.
const char* ClassName(const CLSID& clsid) {
    if (clsid == CLSID_SystemDeviceEnum) return "CLSID_SystemDeviceEnum";
    if (clsid == CLSID_CaptureGraphBuilder2) return "CLSID_CaptureGraphBuilder2";
    if (clsid == CLSID_FilterGraph) return "CLSID_FilterGraph";
    if (clsid == CLSID_SampleGrabber) return "CLSID_SampleGrabber";
    if (clsid == CLSID_AVIDec) return "CLSID_AVIDec";
    if (clsid == CLSID_NullRenderer) return "CLSID_NullRenderer";
    return nullptr;
}

}  // namespace

std::int64_t LiveObjectCount() { return g_liveObjects.load(); }

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const char* name = ClassName(clsid);
    if (name == nullptr) return REGDB_E_CLASSNOTREG;
    if (outer != nullptr) return E_INVALIDARG;  // no aggregation
    const HRESULT fault = InjectedFault(nullptr, std::string("CoCreateInstance(") + name + ")");
    if (FAILED(fault)) return fault;

    IUnknown* object = nullptr;
    if (clsid == CLSID_SystemDeviceEnum) {
        std::string error;
        std::shared_ptr<Backend> backend = CurrentBackend(&error);
        // A camera file that cannot be used is reported here, at creation. A missing backend
        // without an error text still gets an enumerator, which then shows an empty category.
        if (!backend && !error.empty()) return E_INVALID_DATA;
        object = static_cast<ICreateDevEnum*>(new DeviceEnumerator(std::move(backend)));
    } else if (clsid == CLSID_CaptureGraphBuilder2) {
        object = static_cast<ICaptureGraphBuilder2*>(new CaptureGraphBuilder());
    } else if (clsid == CLSID_FilterGraph) {
        object = static_cast<IGraphBuilder*>(new FilterGraph());
    } else if (clsid == CLSID_SampleGrabber) {
        object = static_cast<IBaseFilter*>(new SampleGrabberFilter());
    } else if (clsid == CLSID_AVIDec) {
        object = static_cast<IBaseFilter*>(new PlainFilter(true));
    } else {
        object = static_cast<IBaseFilter*>(new PlainFilter(false));
    }
    const HRESULT result = object->QueryInterface(iid, out);
    // Drops the creator's reference. After a successful query the caller's is the only one left;
    // after a failed one the count reaches zero and the object is deleted.
    object->Release();
    return result;
}

}  // namespace dshow
