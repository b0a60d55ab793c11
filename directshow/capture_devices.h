#pragma once

// The local capture devices: enumeration by position with the identity texts
// of each device, finding a device by identity, and adding a usable device
// to the configuration as a camera system with one channel. Identities are
// compared exactly. Host's calling thread; the global configuration is
// touched without locks.

#include <cstdint>
#include <string>

#include "platform/capture/capture_layer.h"

// Identity texts hold fewer than this many UTF-16 characters.
inline constexpr std::size_t kIdentityChars = 2048;

// Routes the capture layer's own trace lines (a camera's failing system
// calls) to the driver's traces. Every use of the layer starts with one of
// the two enumerating operations below, which call it.
void RouteCaptureLayerTraces();

// Binds the device at index of a fresh enumeration. outFilter gets the
// capture filter (the caller's reference) or null; the texts are UTF-8.
// outEndOfList (may be null) is set when there is no device at index.
HRESULT GetCaptureDeviceByIndex(std::uint16_t index, dshow::IBaseFilter** outFilter,
                                std::string* outUniqueId, std::string* outFriendlyName,
                                bool* outEndOfList);

// Binds the first present device whose identity equals uniqueId. S_OK with
// the filter, else a failure.
HRESULT FindCaptureDeviceByUniqueId(dshow::IBaseFilter** outFilter, const std::string& uniqueId);

// Probes one device; a usable one becomes a system with one channel in the
// configuration. 0 when nothing was added for a reason that is not a failure.
HRESULT AddHardware(dshow::IBaseFilter* filter, const std::string& uniqueId,
                    const std::string& friendlyName);
