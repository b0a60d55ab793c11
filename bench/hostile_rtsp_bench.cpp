// What a hostile RTSP server costs the driver: the built library loaded as a
// host loads it, one IP camera system at 127.0.0.1 whose server answers as
// such servers do (tests/peers/hostile_rtsp_server.h). One recording each:
// InitHardware, PrepareAcquisition, StartAcquisition, the recording time,
// StopAcquisition and FinishAcquisition.
//
//   bench_hostile_rtsp elsewhere [--seconds=S]
//       The camera redirects DESCRIBE to 127.0.0.3, which asks for Basic
//       authentication: Authorization headers that reached 127.0.0.3 and
//       how many carried the configured login.
//   bench_hostile_rtsp loop [--seconds=S]
//       The camera redirects to itself: connections it took.
//   bench_hostile_rtsp large [--seconds=S] [--megabytes=M]
//       The camera describes its stream in M MB of SDP: the process's peak
//       resident memory, bytes the server sent, and how long each call took.
//
// Each mode is best run in a process of its own (the peak memory is the
// process's).

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

#include "bench/driver_host.h"
#include "hostile_rtsp_server.h"

namespace {

using bench::Clock;
using Seconds = std::chrono::duration<double>;

std::map<std::string, std::string> g_args;

double ArgNumber(const std::string& name, double fallback) {
    const auto it = g_args.find(name);
    return it == g_args.end() ? fallback : std::stod(it->second);
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

struct Times {
    double init = 0, prepare = 0, start = 0, stop = 0, finish = 0, whole = 0;
};

// One recording of the configuration; the time of each call.
Times Record(bench::DriverHost& host, const std::u16string& path, double seconds) {
    Times t;
    const auto begin = Clock::now();
    auto timed = [&](double& into, const char* what, auto call) {
        const auto from = Clock::now();
        (void)host.Call(what, call());
        into = Seconds(Clock::now() - from).count();
    };
    timed(t.init, "InitHardware", [&] { return host.Api().InitHardware(path.c_str(), host.Buffer()); });
    timed(t.prepare, "PrepareAcquisition", [&] { return host.Api().PrepareAcquisition(host.Buffer()); });
    timed(t.start, "StartAcquisition", [&] { return host.Api().StartAcquisition(host.Buffer()); });
    std::this_thread::sleep_for(Seconds(seconds));
    timed(t.stop, "StopAcquisition", [&] { return host.Api().StopAcquisition(host.Buffer()); });
    timed(t.finish, "FinishAcquisition", [&] { return host.Api().FinishAcquisition(host.Buffer()); });
    t.whole = Seconds(Clock::now() - begin).count();
    return t;
}

void PrintTimes(const Times& t, double seconds) {
    std::printf("calls: init %.2f s, prepare %.2f s, start %.2f s, stop %.2f s, finish %.2f s; "
                "the %.0f s recording took %.2f s from init to the end of finish\n",
                t.init, t.prepare, t.start, t.stop, t.finish, seconds, t.whole);
}

void PrintComplaints(bench::DriverHost& host) {
    for (const auto& [key, count] : host.TakeComplaints()) std::printf("  %4d x %s\n", count, key.c_str());
}

int Run(const std::string& mode) {
    const double seconds = ArgNumber("seconds", 5);
    const std::string config =
        (std::filesystem::temp_directory_path() / ("vacq-hostile-" + std::to_string(getpid()) + ".xml")).string();
    peers::HostileRtspServer camera("127.0.0.1");
    peers::HostileRtspServer elsewhere("127.0.0.3");
    camera.Start();
    elsewhere.Start();
    bench::CameraConfig c{.id = 1, .transport = 0, .port = camera.Port(), .accessName = "cam"};
    c.authentication = true;
    c.login = "user";
    c.password = "secret";
    if (mode == "elsewhere") {
        elsewhere.Serve("/cam", peers::HostileRtspServer::SilentStream{}, "someone:else");
        camera.Serve("/cam", peers::HostileRtspServer::Redirect{elsewhere.Url("/cam")});
    } else if (mode == "loop") {
        camera.Serve("/cam", peers::HostileRtspServer::Redirect{camera.Url("/cam")});
    } else if (mode == "large") {
        const auto bytes = static_cast<std::int64_t>(ArgNumber("megabytes", 200) * 1e6);
        camera.Serve("/cam", peers::HostileRtspServer::LargeReply{bytes});
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }

    bench::DriverHost host;
    if (!host.Open(VACQ_DRIVER_PATH)) return 1;
    const long rssBefore = StatusKb("VmRSS");
    const Times times = Record(host, bench::WriteConfiguration(config, {c}), seconds);
    const long peak = StatusKb("VmHWM");
    host.Close();
    std::filesystem::remove(config);

    if (mode == "elsewhere") {
        int withLogin = 0;
        int requests = 0;
        for (const auto& r : elsewhere.Requests()) {
            ++requests;
            withLogin += r.basic == c.login + ":" + c.password ? 1 : 0;
        }
        std::printf("redirect to 127.0.0.3: %d connections, %d requests there, %d Authorization headers, "
                    "%d with the configured login\n",
                    elsewhere.Connections(), requests, elsewhere.AuthorizationHeaders(), withLogin);
    } else if (mode == "loop") {
        std::printf("redirect loop: %d connections to the camera in the %.0f s recording\n", camera.Connections(),
                    seconds);
    } else {
        std::printf("large reply: resident memory %.1f MB before init, peak %.1f MB; the server sent %.1f MB\n",
                    rssBefore / 1024.0, peak / 1024.0, camera.BytesSent() / 1e6);
    }
    PrintTimes(times, seconds);
    std::printf("what the driver said (counted):\n");
    PrintComplaints(host);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_hostile_rtsp elsewhere|loop|large [--seconds=S] [--megabytes=M]\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string text = argv[i];
        if (!text.starts_with("--")) continue;
        const auto equals = text.find('=');
        g_args[text.substr(2, equals == std::string::npos ? std::string::npos : equals - 2)] =
            equals == std::string::npos ? "yes" : text.substr(equals + 1);
    }
    return Run(argv[1]);
}
