// A host that loads the driver, runs one measurement, ends it and unloads the
// driver, then leaves: the process's end must find nothing of the driver
// left (no leaked memory for the leak checker, no handler pointing into the
// unloaded code). Exit status 0 when every step went as a host expects.
//
// driver_unload_probe DRIVER CONFIG

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "video_acquisition/driver.h"

namespace {

using Init = std::int32_t (*)(std::int32_t, const char16_t*, char16_t*);
using Exit = std::int32_t (*)(char16_t*);
using Callbacks = std::int32_t (*)(HostDataCallback, HostMessageCallback, StatusTextCallback, std::intptr_t);
using Hardware = std::int32_t (*)(const char16_t*, char16_t*);
using Acquisition = std::int32_t (*)(char16_t*);

template <typename F>
F Find(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: driver_unload_probe DRIVER CONFIG\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load the driver: %s\n", dlerror());
        return 1;
    }
    const auto setCallbacks = Find<Callbacks>(library, "SetCallbacks");
    const auto initDriver = Find<Init>(library, "InitDriver");
    const auto exitDriver = Find<Exit>(library, "ExitDriver");
    const auto initHardware = Find<Hardware>(library, "InitHardware");
    const auto prepare = Find<Acquisition>(library, "PrepareAcquisition");
    const auto start = Find<Acquisition>(library, "StartAcquisition");
    const auto stop = Find<Acquisition>(library, "StopAcquisition");
    const auto finish = Find<Acquisition>(library, "FinishAcquisition");
    if (!setCallbacks || !initDriver || !exitDriver || !initHardware || !prepare || !start || !stop || !finish) {
        std::fprintf(stderr, "the driver lacks an entry point\n");
        return 1;
    }
    char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS] = {};
    const std::u16string config = Wide(argv[2]);
    int failures = 0;
    failures += setCallbacks(nullptr, nullptr, nullptr, 0) != 0;
    failures += initDriver(1, u"trace=none", buffer) != 0;
    // The systems that cannot be reached still go through every step.
    failures += initHardware(config.c_str(), buffer) != 0;
    failures += prepare(buffer) != 0;
    failures += start(buffer) != 0;
    failures += stop(buffer) != 0;
    failures += finish(buffer) != 0;
    failures += exitDriver(buffer) != 0;
    if (dlclose(library) != 0) {
        std::fprintf(stderr, "cannot unload the driver: %s\n", dlerror());
        return 1;
    }
    if (failures != 0) std::fprintf(stderr, "%d entry points failed\n", failures);
    return failures == 0 ? 0 : 1;
}
