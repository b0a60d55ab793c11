#include "host/driver_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstddef>

namespace vacq {
namespace {

constexpr const char* kDriverFileName = "libVideo.Acquisition.so";

// Casts the untyped address dlsym returns to the entry point's type.
template <typename Function>
bool Resolve(void* handle, const char* name, Function* function, std::string* error) {
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        const char* reason = dlerror();
        *error = std::string("the driver does not export ") + name +
                 (reason != nullptr ? std::string(" (") + reason + ")" : std::string());
        return false;
    }
    *function = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

// A loaded driver stays loaded until the program ends, when the loader runs
// its global destructors. Unloading it earlier would also unload what it
// pulled in (FFmpeg's network layer and its TLS library), whose process-wide
// allocations would then look leaked to the leak checker.
DriverLibrary::~DriverLibrary() = default;

bool DriverLibrary::Load(const std::string& path, std::string* error) {
    Unload();
    // A path without a slash would make dlopen search the library path;
    // the host loads exactly the file it was given.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load driver \"" + path + "\": " + (reason != nullptr ? reason : "unknown");
        return false;
    }
    DriverEntryPoints api;
    const bool complete =
        Resolve(handle_, "InitDriver", &api.InitDriver, error) &&
        Resolve(handle_, "ExitDriver", &api.ExitDriver, error) &&
        Resolve(handle_, "SetCallbacks", &api.SetCallbacks, error) &&
        Resolve(handle_, "DetectHardware", &api.DetectHardware, error) &&
        Resolve(handle_, "InitHardware", &api.InitHardware, error) &&
        Resolve(handle_, "ResetHardware", &api.ResetHardware, error) &&
        Resolve(handle_, "SyncHardware", &api.SyncHardware, error) &&
        Resolve(handle_, "PrepareAcquisition", &api.PrepareAcquisition, error) &&
        Resolve(handle_, "StartAcquisition", &api.StartAcquisition, error) &&
        Resolve(handle_, "StopAcquisition", &api.StopAcquisition, error) &&
        Resolve(handle_, "FinishAcquisition", &api.FinishAcquisition, error) &&
        Resolve(handle_, "GetPacketValue", &api.GetPacketValue, error) &&
        Resolve(handle_, "SetPacketValue", &api.SetPacketValue, error) &&
        Resolve(handle_, "ExecuteCommand", &api.ExecuteCommand, error);
    if (!complete) {
        *error = "\"" + path + "\" is not a usable driver: " + *error;
        Unload();
        return false;
    }
    api_ = api;
    return true;
}

void DriverLibrary::Unload() {
    api_ = DriverEntryPoints();
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

std::string DefaultDriverPath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::string();
    const std::string executable(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = executable.rfind('/');
    if (slash == std::string::npos) return std::string();
    const std::string beside = executable.substr(0, slash + 1) + kDriverFileName;
#ifdef VACQ_INSTALLED_LIBDIR
    // Installed: vacq in <prefix>/bin, the driver in <prefix>/<libdir>.
    if (access(beside.c_str(), F_OK) != 0) {
        const std::string installed =
            executable.substr(0, slash + 1) + "../" + VACQ_INSTALLED_LIBDIR + "/" + kDriverFileName;
        if (access(installed.c_str(), F_OK) == 0) return installed;
    }
#endif
    return beside;
}

}  // namespace vacq
