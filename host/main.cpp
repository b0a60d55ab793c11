// vacq: the host program of the video acquisition driver.

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "host/commands.h"
#include "host/console.h"
#include "host/options.h"
#include "platform/capture/virtual/virtual_camera.h"

namespace {

// The driver's capture layer reads the virtual cameras from the file named
// by VACQ_VIRTUAL_CAMERAS; --virtual-cameras sets it. A file that cannot be
// used is refused here, with the place of the fault, before the driver runs.
bool SelectVirtualCameras(const vacq::Options& options) {
    if (options.virtualCamerasPath) setenv("VACQ_VIRTUAL_CAMERAS", options.virtualCamerasPath->c_str(), 1);
    const char* path = std::getenv("VACQ_VIRTUAL_CAMERAS");
    if (path == nullptr || *path == '\0') return true;
    std::string error;
    if (dshow::LoadVirtualCameraFile(path, &error)) return true;
    vacq::PrintError("virtual cameras: " + error);
    return false;
}

// While recording, every channel keeps its index file open and the driver a
// socket or two per camera: the common soft limit of 1024 open files would
// end a recording of about a thousand channels at its start. The soft limit
// goes up to the hard one, which only the administrator can raise; fewer
// open files would cost an open and a close per picture written.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    // A console piped into a program that quits early (| head) must not end
    // a recording before the driver has stopped and finished it.
    signal(SIGPIPE, SIG_IGN);
    // A file over the process's size limit fails its write like a full disk,
    // which the recorder counts, instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
    RaiseOpenFileLimit();
    try {
        vacq::Options options;
        std::string error;
        if (!vacq::ParseOptions(argc, argv, &options, &error)) {
            vacq::PrintError(error + " ('vacq --help' lists the commands)");
            return vacq::kExitUsage;
        }
        if (!options.command.empty() && !SelectVirtualCameras(options)) return vacq::kExitUsage;
        return vacq::RunCommand(options);
    } catch (const std::exception& failure) {
        vacq::PrintError(std::string("unexpected failure: ") + failure.what());
    } catch (...) {
        vacq::PrintError("unexpected failure");
    }
    return vacq::kExitFailure;
}
