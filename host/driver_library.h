#pragma once

// The driver as the host sees it: a shared library loaded by path with
// dlopen, and its fourteen entry points looked up by name. The host never
// links the driver.
//
// A driver that loaded stays loaded until the program ends: the loader then
// destroys the driver's global objects, after every call into the driver and
// every callback out of it.

#include <string>

#include "video_acquisition/driver.h"

namespace vacq {

struct DriverEntryPoints {
    decltype(&::InitDriver) InitDriver = nullptr;
    decltype(&::ExitDriver) ExitDriver = nullptr;
    decltype(&::SetCallbacks) SetCallbacks = nullptr;
    decltype(&::DetectHardware) DetectHardware = nullptr;
    decltype(&::InitHardware) InitHardware = nullptr;
    decltype(&::ResetHardware) ResetHardware = nullptr;
    decltype(&::SyncHardware) SyncHardware = nullptr;
    decltype(&::PrepareAcquisition) PrepareAcquisition = nullptr;
    decltype(&::StartAcquisition) StartAcquisition = nullptr;
    decltype(&::StopAcquisition) StopAcquisition = nullptr;
    decltype(&::FinishAcquisition) FinishAcquisition = nullptr;
    decltype(&::GetPacketValue) GetPacketValue = nullptr;
    decltype(&::SetPacketValue) SetPacketValue = nullptr;
    decltype(&::ExecuteCommand) ExecuteCommand = nullptr;
};

class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // Loads the library at path and finds all fourteen exports. On failure
    // the library is unloaded again and error says what went wrong.
    [[nodiscard]] bool Load(const std::string& path, std::string* error);

    const DriverEntryPoints& Api() const { return api_; }

private:
    void Unload();

    void* handle_ = nullptr;
    DriverEntryPoints api_;
};

// The driver built beside the running program: libVideo.Acquisition.so in the
// directory of /proc/self/exe, or, for an installed vacq without one beside
// it, in the library folder of its prefix. Empty when that directory cannot
// be found.
std::string DefaultDriverPath();

}  // namespace vacq
