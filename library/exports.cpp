// The driver's exported entry points and its driver-wide objects.
//
// Entry points run on the host's calling thread; they share the one
// configuration object and are not made for concurrent or re-entrant calls.
// A call that arrives while another entry point is running (from another
// thread, or from a callback of the running one) is refused with E_FAIL and
// a trace, instead of working on a tree the running call may free. So is a
// call from inside a host callback on any thread: a worker thread in the data
// callback that stopped the acquisition would wait for itself. No exception
// leaves an entry point: a fault becomes E_FAIL.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include "directshow/video_system.h"
#include "driver/driver_state.h"
#include "driver/parallel_messages.h"
#include "driver/video_nodes.h"
#include "extender/video_system_extender.h"
#include "library/ffmpeg_log.h"
#include "platform/loaded_library.h"
#include "platform/text.h"
#include "platform/winsock/winsock.h"
#include "resources/string_table.h"
#include "resources/version.h"
#include "video_acquisition/driver.h"

#define VACQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Made when the library is loaded, like the other driver-wide objects.
CVideoConfiguration& g_configuration = TheVideoConfiguration();

using resources::LoadString;

// The product version of the library, known when it is loaded.
__attribute__((constructor)) void ReadModuleVersion() {
    driver::ModuleVersion = {resources::kVersionMajor, resources::kVersionMinor,
                             resources::kVersionBuild, resources::kVersionRevision};
}

// FFmpeg and the libraries it pulls in (TLS, image and thread libraries)
// make process-wide allocations when they are loaded and never free them:
// unloading them with the driver would leave that memory unreachable, and
// some of them are not made to be unloaded at all. They stay loaded; the
// driver itself, and everything it made, goes.
__attribute__((constructor)) void KeepMediaLibrariesLoaded() {
    for (const void* symbol : {reinterpret_cast<const void*>(&avutil_version),
                               reinterpret_cast<const void*>(&avcodec_version),
                               reinterpret_cast<const void*>(&avformat_version),
                               reinterpret_cast<const void*>(&swscale_version)}) {
        (void)platform::KeepLibraryLoaded(symbol);
    }
}

// A host that unloads the driver, or ends, without ExitDriver: the nodes'
// threads stop before the driver-wide objects they use are destroyed. Made
// at the first InitDriver, after everything the nodes' threads use, so that
// it is destroyed before those objects; as a static object of this library
// it is destroyed when the library is unloaded, never after (a handler
// registered for the process's end would then call into unloaded code).
class ClearConfigurationAtUnload {
public:
    ClearConfigurationAtUnload() = default;
    ClearConfigurationAtUnload(const ClearConfigurationAtUnload&) = delete;
    ClearConfigurationAtUnload& operator=(const ClearConfigurationAtUnload&) = delete;
    ~ClearConfigurationAtUnload() {
        try {
            g_configuration.Clear();
            (void)winsock::ReleaseSocketTable();
        } catch (...) {
        }
    }
};

std::string PathFromHost(const char16_t* path) {
    return path != nullptr ? platform::Utf16ToUtf8(path) : std::string();
}

void WriteMessageBuffer(char16_t* messageBuffer, const std::string& text) {
    platform::CopyToBuffer(messageBuffer, resources::kTextBufferChars, platform::Utf8ToUtf16(text));
}

// Texts 301 and 302 name the driver, the Winsock result and its reason.
std::string WinsockFailureText(int textId, int error) {
    return resources::FillText(textId, {driver::DRIVER_TRACE_SOURCE, std::to_string(error),
                                        resources::ReasonText(error, textId)});
}

int StartupSockets() {
    driver::SocketTimeout.store(30000);
    winsock::WSADATA data{};
    return winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data);
}

int CleanupSockets() { return winsock::WSACleanup() == 0 ? 0 : winsock::WSAGetLastError(); }

// The entry point running now, null when none is.
std::atomic<const char*> g_runningEntryPoint{nullptr};

// Runs an entry point's body unless another entry point is running or the
// calling thread is inside a host callback; nothing the body throws reaches
// the host.
std::int32_t Guarded(const char* entryPoint, char16_t* messageBuffer, const std::function<HRESULT()>& body) {
    // A running call is named first: a callback of the running call is the
    // host thread inside that call.
    const char* callback = driver::HostCallbackOfThisThread();
    if (callback != nullptr && g_runningEntryPoint.load() == nullptr) {
        const std::string text = driver::FormatLine(
            "%s refused: called from inside the host's %s, which must return first; the driver goes on",
            entryPoint, callback);
        driver::TraceError(text);
        if (messageBuffer != nullptr) WriteMessageBuffer(messageBuffer, text);
        return E_FAIL;
    }
    const char* running = nullptr;
    if (!g_runningEntryPoint.compare_exchange_strong(running, entryPoint)) {
        driver::TraceError(driver::FormatLine("%s refused: %s is running", entryPoint, running));
        return E_FAIL;
    }
    struct Leave {
        ~Leave() { g_runningEntryPoint.store(nullptr); }
    } leave;
    try {
        return body();
    } catch (...) {
        driver::TraceError("Unexpected fault in an entry point");
        return E_FAIL;
    }
}

// The status line naming a system, cut like every other host text to what a
// 256-character buffer holds (never inside a surrogate pair).
void CallStatusTextNaming(const std::string& name) {
    std::u16string wide = platform::Utf8ToUtf16(name);
    platform::CutToUnits(wide, resources::kTextBufferChars - 1);
    driver::CallStatusText(platform::Utf16ToUtf8(wide));
}

bool TakesPart(const CVideoSystemBase& system) {
    return system.IsValidAndActive() && system.GetChildNodeCount() > 0;
}

// Skipped by the hardware pass that PrepareAcquisition repeats: local cameras
// keep their capture graph, extender streams open at InitHardware only.
bool SkippedAtPrepare(CNode* child) {
    return dynamic_cast<CVideoSystem*>(child) != nullptr ||
           dynamic_cast<CVideoSystemVideoExtender*>(child) != nullptr;
}

// The two-pass hardware initialisation: every system starts, then the driver
// waits for each in turn, then reports those that failed.
HRESULT InitSystemsHardware(char16_t* messageBuffer, bool atPrepare) {
    CParallelMessageCallback::SetFormatId(atPrepare ? 0 : resources::IDS_INITIALIZING_FORMAT);
    driver::CallStatusText(nullptr);
    const std::uint16_t count = g_configuration.GetChildNodeCount();
    if (count == 0) return S_OK;
    std::vector<HRESULT> results(count, S_OK);

    auto selected = [&](std::uint16_t i, CVideoSystemBase*& system) -> bool {
        CNode* child = g_configuration.GetChildNode(i);
        system = dynamic_cast<CVideoSystemBase*>(child);
        if (atPrepare && SkippedAtPrepare(child)) return false;
        return true;
    };

    for (std::uint16_t i = 0; i < count; ++i) {
        CVideoSystemBase* system = nullptr;
        if (!selected(i, system)) continue;
        if (system == nullptr) {
            driver::TraceStepError("InitHardware: pSystem==NULL", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        if (TakesPart(*system)) (void)system->ParalellStart_InitHardware(messageBuffer);
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        CVideoSystemBase* system = nullptr;
        if (!selected(i, system) || system == nullptr) continue;
        if (TakesPart(*system)) results[i] = system->ParalellWaitFor_InitHardware(messageBuffer);
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        auto* system = dynamic_cast<CVideoSystemBase*>(g_configuration.GetChildNode(i));
        if (FAILED(results[i]) && system != nullptr) driver::ReportSystemNotAvailable(system->GetName());
    }
    return S_OK;
}

// Start, stop and finish: every taking-part system in tree order, results
// ignored; children that are not video systems are skipped.
HRESULT ForEachSystem(char16_t* messageBuffer,
                      HRESULT (CVideoSystemBase::*operation)(char16_t*)) {
    const std::uint16_t count = g_configuration.GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        auto* system = dynamic_cast<CVideoSystemBase*>(g_configuration.GetChildNode(i));
        if (system == nullptr || !TakesPart(*system)) continue;
        CallStatusTextNaming(system->GetName());
        (void)(system->*operation)(messageBuffer);
    }
    return S_OK;
}

HRESULT Load(const char16_t* path) {
    return g_configuration.Load(PathFromHost(path), driver::DRIVER_IDENTITY_GUID);
}

HRESULT Save(const char16_t* path) { return g_configuration.Save(PathFromHost(path)); }

}  // namespace

VACQ_EXPORT std::int32_t InitDriver(std::int32_t driverHandle, const char16_t* libraryText,
                                    char16_t* messageBuffer) {
    return Guarded("InitDriver", messageBuffer, [&]() -> HRESULT {
        driver::SetDriverHandle(driverHandle);
        if (FAILED(CQuorNode::InitLibrary(PathFromHost(libraryText)))) return E_FAIL;
        const driver::ModuleVersionParts& v = driver::ModuleVersion;
        driver::TraceInformation(driver::FormatLine("VersionDiag %02u.%02u.%02u Build %u", v.major,
                                                    v.minor, v.build, v.revision));
        const int result = StartupSockets();
        if (result == 0) {
            avformat_network_init();
            library::RouteFfmpegLog(true);
            static const ClearConfigurationAtUnload clearAtUnload;
            return S_OK;
        }
        const std::string text = WinsockFailureText(resources::IDS_WINSOCK_STARTUP_ERROR, result);
        WriteMessageBuffer(messageBuffer, text);
        driver::TraceError(text);
        return E_FAIL;
    });
}

VACQ_EXPORT std::int32_t ExitDriver(char16_t* messageBuffer) {
    return Guarded("ExitDriver", messageBuffer, [&]() -> HRESULT {
        library::RouteFfmpegLog(false);
        avformat_network_deinit();
        const int error = CleanupSockets();
        if (error != 0) {
            const std::string text = WinsockFailureText(resources::IDS_WINSOCK_CLEANUP_ERROR, error);
            WriteMessageBuffer(messageBuffer, text);
            driver::TraceError(text);
            g_configuration.SetStatus(1, text);
        }
        g_configuration.Clear();
        // Every socket was the tree's: none is left to use the table.
        (void)winsock::ReleaseSocketTable();
        return CQuorNode::ExitLibrary();
    });
}

VACQ_EXPORT std::int32_t SetCallbacks(HostDataCallback dataCallback,
                                      HostMessageCallback messageCallback,
                                      StatusTextCallback statusCallback, std::intptr_t reserved) {
    driver::SetHostCallbacks(dataCallback, messageCallback, statusCallback, reserved);
    return S_OK;
}

VACQ_EXPORT std::int32_t DetectHardware(const char16_t* configurationPath, char16_t* messageBuffer) {
    return Guarded("DetectHardware", messageBuffer, [&]() -> HRESULT {
        const HRESULT loaded = Load(configurationPath);
        if (FAILED(loaded)) {
            driver::TraceStepError("DetectHardware: Load", loaded);
            return E_FAIL;
        }
        driver::CallStatusText(LoadString(resources::IDS_SEARCHING_DEVICES));
        const HRESULT detected = DetectDirectShowCameras();
        if (FAILED(detected)) return detected;
        if (g_configuration.GetChildNodeCount() == 0) {
            g_configuration.SetStatus(1, LoadString(resources::IDS_NO_CAMERAS_FOUND));
        }
        return Save(configurationPath);
    });
}

VACQ_EXPORT std::int32_t InitHardware(const char16_t* configurationPath, char16_t* messageBuffer) {
    return Guarded("InitHardware", messageBuffer, [&]() -> HRESULT {
        if (FAILED(Load(configurationPath))) {
            driver::TraceStepError("InitHardware: Load", E_FAIL);
            return E_FAIL;
        }
        (void)InitSystemsHardware(messageBuffer, false);
        if (FAILED(Save(configurationPath))) {
            driver::TraceStepError("InitHardware: Save", E_FAIL);
            return E_FAIL;
        }
        return S_OK;
    });
}

VACQ_EXPORT std::int32_t ResetHardware(const char16_t* configurationPath, char16_t* messageBuffer) {
    return Guarded("ResetHardware", messageBuffer, [&]() -> HRESULT {
        driver::CallStatusText(LoadString(resources::IDS_RESET_DEVICES));
        if (FAILED(Load(configurationPath))) return E_FAIL;
        if (FAILED(Save(configurationPath))) return E_FAIL;
        return S_OK;
    });
}

VACQ_EXPORT std::int32_t SyncHardware(const char16_t* configurationPath, char16_t* messageBuffer) {
    return Guarded("SyncHardware", messageBuffer, [&]() -> HRESULT {
        driver::CallStatusText(LoadString(resources::IDS_SYNCHRONIZATION));
        if (FAILED(Load(configurationPath))) return E_FAIL;
        const HRESULT synced = SyncDirectShowCameras();
        if (FAILED(synced)) return synced;
        if (FAILED(Save(configurationPath))) return E_FAIL;
        return S_OK;
    });
}

VACQ_EXPORT std::int32_t PrepareAcquisition(char16_t* messageBuffer) {
    return Guarded("PrepareAcquisition", messageBuffer, [&]() -> HRESULT {
        driver::CallStatusText(nullptr);
        (void)InitSystemsHardware(messageBuffer, true);
        const std::uint16_t count = g_configuration.GetChildNodeCount();
        for (std::uint16_t i = 0; i < count; ++i) {
            auto* system = dynamic_cast<CVideoSystemBase*>(g_configuration.GetChildNode(i));
            if (system == nullptr) {
                driver::TraceStepError("PrepareAcquisition: pSystem==NULL", E_FAIL);
                return E_FAIL;
            }
            if (!TakesPart(*system)) continue;
            CallStatusTextNaming(system->GetName());
            (void)system->PrepareAcquisition(messageBuffer);
        }
        return S_OK;
    });
}

VACQ_EXPORT std::int32_t StartAcquisition(char16_t* messageBuffer) {
    return Guarded("StartAcquisition", messageBuffer, [&] {
        return ForEachSystem(messageBuffer, &CVideoSystemBase::StartAcquisition);
    });
}

VACQ_EXPORT std::int32_t StopAcquisition(char16_t* messageBuffer) {
    return Guarded("StopAcquisition", messageBuffer, [&] {
        return ForEachSystem(messageBuffer, &CVideoSystemBase::StopAcquisition);
    });
}

VACQ_EXPORT std::int32_t FinishAcquisition(char16_t* messageBuffer) {
    return Guarded("FinishAcquisition", messageBuffer, [&] {
        return ForEachSystem(messageBuffer, &CVideoSystemBase::FinishAcquisition);
    });
}

VACQ_EXPORT std::int32_t GetPacketValue(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return E_FAIL;
}

VACQ_EXPORT std::int32_t SetPacketValue(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) {
    return E_FAIL;
}

VACQ_EXPORT std::int32_t ExecuteCommand(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return E_FAIL;
}
