/*
 * Turns the video input devices of the system into camera systems in the global configuration and
 * keeps that configuration in step with the devices present. Detection and synchronization share
 * one walk, which counts positions upward and binds each device through GetCaptureDeviceByIndex;
 * its end-of-list flag decides whether a failure ends the walk or only skips a device. A bound
 * filter goes to AddHardware, which probes its formats before it creates any node. No device list
 * is kept between calls: every lookup enumerates afresh, and a device is recognized again only by
 * its identity text.
 */
#include "directshow/capture_devices.h"

#include <string>

#include "directshow/format_negotiation.h"
#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/driver_state.h"
#include "driver/video_nodes.h"
#include "platform/capture/backend.h"
#include "platform/text.h"
#include "resources/string_table.h"
#include "resources/substitute_picture.h"

using namespace dshow;

namespace {

// Handed to the channel in AddHardware as the size that goes with its substitute picture.
constexpr std::int32_t kDetectedMaximumSize = 150000;

// A property of the device's bag as UTF-8; false when it cannot be read or
// is no text. fitting is cleared when the text does not fit the identity
// buffers (it is then not used).
HRESULT ReadText(IPropertyBag* bag, const char16_t* name, std::string* text, bool* fitting) {
    // VariantInit has to come before Read, because Read takes the type already in the variant as a
    // request; an empty one leaves the choice to the bag.
    dshow::VARIANT value;
    VariantInit(&value);
    HRESULT hr = bag->Read(name, &value, nullptr);
    if (SUCCEEDED(hr) && (value.vt != VT_BSTR_TEXT || value.bstrVal == nullptr)) hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        // The limit counts UTF-16 units, not UTF-8 bytes: 2047 units fit, 2048 do not. A text that
        // is too long still returns success and leaves *text as it was, so callers have to look at
        // both the result and fitting. When the read fails, fitting is not written at all.
        const std::size_t length = platform::Utf16Length(value.bstrVal);
        *fitting = length < kIdentityChars;
        if (*fitting) *text = platform::Utf16ToUtf8(std::u16string_view(value.bstrVal, length));
    }
    // Frees the string the bag allocated. It runs on the failure paths too, and only after the
    // text has been converted, since value.bstrVal points into the variant.
    VariantClear(&value);
    return hr;
}

// A fresh enumeration of the video input devices, without traces. S_FALSE
// with none when the category is empty.
HRESULT EnumerateDevices(ComPtr<IEnumMoniker>* devices) {
    ComPtr<ICreateDevEnum> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum,
                                  enumerator.PutVoid());
    if (FAILED(hr)) return hr;
    // An empty category is reported as S_FALSE, which passes the FAILED test, so the null check
    // below is what catches it. Callers therefore get a failure for "no devices" as well.
    hr = enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, devices->Put(), 0);
    if (FAILED(hr)) return hr;
    if (!*devices) return E_FAIL;
    return (*devices)->Reset();
}

CVideoConfiguration& Configuration() { return TheVideoConfiguration(); }

}  // namespace

void RouteCaptureLayerTraces() {
    // The sink captures nothing, so it stays valid after this function returns and may be set
    // again on every enumeration.
    dshow::SetTraceSink([](dshow::TraceLevel level, const std::string& text) {
        switch (level) {
        case dshow::TraceLevel::Information: driver::TraceInformation(text); break;
        case dshow::TraceLevel::Warning: driver::TraceWarning(text); break;
        case dshow::TraceLevel::Error: driver::TraceError(text); break;
        }
    });
}

HRESULT GetCaptureDeviceByIndex(std::uint16_t index, IBaseFilter** outFilter, std::string* outUniqueId,
                                std::string* outFriendlyName, bool* outEndOfList) {
    // Used for the failures that happen before a device at index is reached. Later failures return
    // hr directly and leave the flag false, which tells WalkCaptureDevices to skip this one device
    // and go on.
    auto end = [&](HRESULT result) {
        if (outEndOfList != nullptr) *outEndOfList = true;
        return result;
    };
    RouteCaptureLayerTraces();
    if (outEndOfList != nullptr) *outEndOfList = false;
    if (outFilter == nullptr) return E_FAIL;
    *outFilter = nullptr;
    std::string ignoredId;
    std::string ignoredName;
    std::string& uniqueId = outUniqueId != nullptr ? *outUniqueId : ignoredId;
    std::string& friendlyName = outFriendlyName != nullptr ? *outFriendlyName : ignoredName;

    ComPtr<ICreateDevEnum> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum,
                                  enumerator.PutVoid());
    if (FAILED(hr)) {
        driver::TraceStepError("GetCaptureDeviceByIndex: CoCreateInstance", hr);
        return end(hr);
    }
    ComPtr<IEnumMoniker> devices;
    hr = enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, devices.Put(), 0);
    if (FAILED(hr)) {
        driver::TraceStepError("GetCaptureDeviceByIndex: CreateClassEnumerator", hr);
        return end(hr);
    }
    // CreateClassEnumerator succeeds with S_FALSE and no enumerator when the category is empty, so
    // this is the normal way out on a machine without cameras.
    if (!devices) {
        driver::TraceStepError("GetCaptureDeviceByIndex: pEnumMoniker", E_FAIL);
        return end(E_FAIL);
    }
    hr = devices->Reset();
    if (FAILED(hr)) {
        driver::TraceStepError("GetCaptureDeviceByIndex: Reset", hr);
        return end(hr);
    }
    ComPtr<IMoniker> moniker;
    // There is no direct access by position, so the devices before index are stepped over: index 3
    // takes four calls of Next. The counter is wider than index because a 16-bit one would wrap
    // and never pass 0xFFFF.
    for (std::uint32_t i = 0; i <= index; ++i) {
        hr = devices->Next(1, moniker.Put(), nullptr);
        // Compared with S_OK rather than tested with FAILED: past the last device Next returns
        // S_FALSE, which is a success code.
        if (hr != S_OK) {
            driver::TraceStepError("GetCaptureDeviceByIndex: Next", hr);
            return end(E_FAIL);
        }
    }

    ComPtr<IPropertyBag> bag;
    hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid());
    if (FAILED(hr)) {
        driver::TraceStepError("GetCaptureDeviceByIndex: BindToStorage", hr);
        return hr;
    }
    bool fitting = false;
    hr = ReadText(bag.Get(), u"FriendlyName", &friendlyName, &fitting);
    // A missing name is not fatal as long as the device path can be read. For a name that is too
    // long, the traced hr is a success code.
    if (FAILED(hr) || !fitting) {
        friendlyName.clear();
        driver::TraceStepError("GetCaptureDeviceByIndex: ReadFriendlyName", hr);
    }
    hr = ReadText(bag.Get(), u"DevicePath", &uniqueId, &fitting);
    if (FAILED(hr) || !fitting) {
        driver::TraceStepError("GetCaptureDeviceByIndex: ReadDevicePath", hr);
        // With neither text there is no identity. If the path was merely too long, hr is S_OK here
        // and the caller gets success with a null filter, which is why the visitors of the walk
        // test the filter.
        if (friendlyName.empty()) {
            uniqueId.clear();
            return hr;
        }
        // The name stands in for the path, so two devices without a path and with equal names end
        // up with the same identity.
        uniqueId = friendlyName;
    }
    // Binding comes last, so no failure above can leave the caller with a filter to release.
    hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(outFilter));
    if (FAILED(hr)) {
        driver::TraceStepError("GetCaptureDeviceByIndex: BindToObject", hr);
        return hr;
    }
    return S_OK;
}

HRESULT FindCaptureDeviceByUniqueId(IBaseFilter** outFilter, const std::string& uniqueId) {
    RouteCaptureLayerTraces();
    if (outFilter == nullptr) return E_FAIL;
    *outFilter = nullptr;
    ComPtr<IEnumMoniker> devices;
    const HRESULT enumerated = EnumerateDevices(&devices);
    if (FAILED(enumerated)) return enumerated;
    for (;;) {
        ComPtr<IMoniker> moniker;
        // The only way out of the loop without a match; devices that cannot be read are passed
        // over by continue.
        if (devices->Next(1, moniker.Put(), nullptr) != S_OK) return E_FAIL;
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) continue;
        // The same identity as by position, without the length limit.
        std::string identity;
        bool fitting = false;
        if (FAILED(ReadText(bag.Get(), u"DevicePath", &identity, &fitting)) &&
            FAILED(ReadText(bag.Get(), u"FriendlyName", &identity, &fitting))) {
            continue;
        }
        (void)fitting;
        if (identity != uniqueId) continue;
        // A matching device that cannot be bound does not end the search, as a later one may carry
        // the same identity.
        if (SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                            reinterpret_cast<void**>(outFilter)))) {
            return S_OK;
        }
    }
}

// Results matter to the walk that calls this: S_OK lets it go on to the next device, while a
// failure ends it. A null filter, an empty identity and a camera without a usable format therefore
// all return S_OK.
HRESULT AddHardware(IBaseFilter* filter, const std::string& uniqueId, const std::string& friendlyName) {
    if (filter == nullptr) {
        driver::TraceStepError("AddHardware: source pointer is NULL", S_OK);
        return S_OK;
    }
    if (uniqueId.empty()) {
        driver::TraceStepError("AddHardware: Empty Id string", S_OK);
        return S_OK;
    }
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put()))) {
        driver::TraceStepError("AddHardware: EnumPins", E_FAIL);
        return E_FAIL;
    }
    double frameRate = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // More than a query: the probe also sets the format it picks on the device, and the three
    // values describe that format. They hold only when the result is true.
    const bool usable = EnumSupportedCameraFormats(pins.Get(), &frameRate, &width, &height);
    pins.Reset();
    if (!usable) return S_OK;

    // The cast gives null both when no node was made and when the node is of another class.
    auto* system = dynamic_cast<CVideoSystem*>(Configuration().AddSystem(NT_SYSTEM, VST_DIRECTSHOW));
    if (system == nullptr) {
        driver::TraceStepError("AddHardware: AddSystem", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // Read after AddSystem and used as the number in the name: with a count of 3, a camera "Cam"
    // is named "Cam-3".
    const unsigned systemCount = Configuration().GetChildNodeCount();
    const HRESULT idWritten = system->SetUniqueIdString(uniqueId);
    // A failure here is only traced; the system stays in the configuration and gets its name and
    // channel.
    if (FAILED(idWritten)) driver::TraceStepError("AddHardware: SetUniqueIdString", idWritten);
    const std::string baseName =
        friendlyName.empty() ? std::string(resources::LoadString(resources::IDS_CAMERA)) : friendlyName;
    const std::string systemName = driver::FormatLine("%s-%u", baseName.c_str(), systemCount);
    system->SetName(systemName);
    const HRESULT result = S_OK;  // naming a node cannot fail here

    auto* channel = dynamic_cast<CVideoChannel*>(system->AddChildNode(NT_PACKET, VST_DIRECTSHOW));
    if (channel == nullptr) {
        driver::TraceStepError("AddHardware: AddChannel", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    channel->SetName(driver::FormatLine("%s (%s)", resources::LoadString(resources::IDS_VIDEO_CHANNEL),
                                        systemName.c_str()));
    (void)channel->SetSampleRate(frameRate, 1);
    (void)channel->SetResolutionWidth(width);
    (void)channel->SetResolutionHeight(height);
    (void)channel->SetDataFormatDynamic(DT_PICTURE_DYNAMIC, SubstitutePicture, kDetectedMaximumSize,
                                        SubstitutePictureSize);
    system->SetStatus(0, "");
    return result;
}

namespace {

// Walks the capture devices by position until the end of the list: traces
// startLine before each, passes each device found (its filter may be null)
// to visit and stops at the first failure visit returns.
template <typename Visit>
HRESULT WalkCaptureDevices(const char* startLine, Visit visit) {
    // The counter is 32 bits wide so that the loop can end after position 0xFFFF, the last one
    // GetCaptureDeviceByIndex accepts.
    for (std::uint32_t position = 0; position <= 0xFFFF; ++position) {
        driver::TraceInformation(startLine);
        ComPtr<IBaseFilter> filter;
        // Declared inside the loop, so a text left unread for one device cannot show up as that of
        // the device before.
        std::string uniqueId;
        std::string friendlyName;
        bool endOfList = false;
        const HRESULT hr = GetCaptureDeviceByIndex(static_cast<std::uint16_t>(position), filter.Put(),
                                                   &uniqueId, &friendlyName, &endOfList);
        if (FAILED(hr)) {
            // Running past the last device is the normal end and so a success. The flag is also
            // set when the enumeration itself fails, which ends the walk in the same way instead
            // of repeating the failure for all 65536 positions.
            if (endOfList) return S_OK;
            continue;
        }
        driver::CallStatusText(nullptr);
        const HRESULT visited = visit(filter, uniqueId, friendlyName);
        if (FAILED(visited)) return visited;
    }
    return S_OK;
}

}  // namespace

// Adds each usable device without asking whether its identity is already in the configuration;
// that check is made only in SyncDirectShowCameras.
HRESULT DetectDirectShowCameras() {
    return WalkCaptureDevices("Start detecting next camera.",
                              [](ComPtr<IBaseFilter>& filter, const std::string& uniqueId,
                                 const std::string& friendlyName) {
                                  if (filter) {
                                      const HRESULT added = AddHardware(filter.Get(), uniqueId, friendlyName);
                                      // Gives up the walk's reference to the device before the
                                      // status call and before a failure is passed on.
                                      filter.Reset();
                                      if (FAILED(added)) return added;
                                  }
                                  driver::CallStatusText(nullptr);
                                  return S_OK;
                              });
}

// Works in two passes: first devices not yet known are added, then each system is checked for its
// device. A failure in the first pass returns before any system is marked.
HRESULT SyncDirectShowCameras() {
    const HRESULT walked = WalkCaptureDevices(
        "Start synchronizing next camera.",
        [](ComPtr<IBaseFilter>& filter, const std::string& uniqueId, const std::string& friendlyName) {
            // The in-use check is what makes repeated calls harmless for known cameras: they are
            // neither probed nor given a new format.
            if (!filter || CVideoSystem::IsUniqueIdStringInUse(uniqueId)) return S_OK;
            return AddHardware(filter.Get(), uniqueId, friendlyName);
        });
    if (FAILED(walked)) return walked;

    // Systems whose device is gone are marked, never removed or renamed.
    const std::uint16_t count = Configuration().GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        // Children of the configuration that are not of this class are left alone.
        auto* system = dynamic_cast<CVideoSystem*>(Configuration().GetChildNode(i));
        if (system == nullptr) continue;
        ComPtr<IBaseFilter> found;
        // The filter is bound only to prove the device is there and is released at the end of each
        // round. A failed enumeration counts as absence too, so with no devices at all every
        // system here gets status 3.
        if (FAILED(FindCaptureDeviceByUniqueId(found.Put(), system->uniqueIdString))) {
            system->SetStatus(3, resources::LoadString(resources::IDS_SYSTEM_NOT_AVAILABLE));
        }
    }
    return S_OK;
}
