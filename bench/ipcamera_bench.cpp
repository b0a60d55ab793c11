// IP camera benchmarks through the driver's exported functions, the built
// library loaded as a host loads it, against cameras on 127.0.0.1.
//
//   bench_ipcamera init [--peer=tcp|rtsp] [--repeats=N]
//       Wall time of one InitHardware for 1, 4 and 16 cameras.
//   bench_ipcamera many --input=FILE [--window=S] [--max=N] [--groups=N]
//       N cameras replaying FILE (H.264 in MPEG-TS) at its rate over UDP,
//       recorded as pictures and as groups of pictures: CPU of this process
//       per delivered picture beside a bare decode-and-encode loop over the
//       same file, frames lost, and the largest N without a loss.
//   bench_ipcamera latency [--seconds=S] [--open-pes-length] [--mjpeg] [--rtsp=tcp|udp] [--today]
//       Send-to-hand-off time of every picture of a camera that stamps its
//       frames.
//   bench_ipcamera camera-cost
//       CPU of one live-encoding ffmpeg camera (H.264 720p at 25 Hz).
//   bench_ipcamera stamps --scenario=clean|jitter|clock|restart|stall|bframes|h265 [--seconds=S] [--dump=FILE]
//                         [--judge-from=S] [--width=W --height=H]
//       The stamps of two channels fed the same stream of a camera that
//       stamps its frames, one with "timeStamps" 0 (arrival), one with 1
//       (capture time), against each frame's capture time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "bench/decode_encode_loop.h"
#include "bench/driver_host.h"
#include "bench/stamping_camera.h"
#include "child_process.h"
#include "ffmpeg_camera.h"
#include "ports.h"
#include "rtsp_server.h"
#include "tcp_camera.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using Seconds = std::chrono::duration<double>;

// Filled by main before the mode runs and only read afterwards. An option without a value, such as
// --mjpeg, is stored as "yes".
std::map<std::string, std::string> g_args;

std::string Arg(const std::string& name, const std::string& fallback) {
    const auto it = g_args.find(name);
    return it == g_args.end() ? fallback : it->second;
}
// std::stod throws when the text does not start with a number, for instance the "yes" of an option
// given without a value. main catches that and ends with exit code 1.
double ArgNumber(const std::string& name, double fallback) {
    const auto it = g_args.find(name);
    return it == g_args.end() ? fallback : std::stod(it->second);
}

// Works on a copy, since sorting must not disturb the caller's order. An even count gives the mean
// of the middle two: {1, 2, 4, 9} gives 3. An empty list gives NaN, which the tables print as
// such.
double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The nearest-rank percentile, so the result is a value that was really measured. The 99th of 150
// values has rank ceil(148.5) = 149, index 148; of 50 values it is already the largest. The clamp
// keeps a percentile of 0 at the first value.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// A scratch folder for the configuration files, removed at the end.
struct Scratch {
    // The process id in the name keeps two benchmarks running at once apart. As a member
    // initialiser it is ready before the constructor creates the folder.
    fs::path dir = fs::temp_directory_path() / ("vacq-ipcam-bench-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    // The modes declare their Scratch before the DriverHost, so on leaving, the host is destroyed
    // first and the configuration files go after it.
    ~Scratch() { fs::remove_all(dir); }
    std::string File(const std::string& name) const { return (dir / name).string(); }
};

void PrintComplaints(const std::map<std::string, int>& complaints) {
    if (complaints.empty()) std::printf("  no complaints of FFmpeg or of the driver\n");
    if (!complaints.empty()) std::printf("  complaints of FFmpeg and of the driver, counted:\n");
    for (const auto& [key, count] : complaints) std::printf("    %5d x %s\n", count, key.c_str());
}

// ---------------------------------------------------------------------------
// 1. Parallel initialisation

int RunInit() {
    // Compares InitHardware for 1, 4 and 16 cameras with FFmpeg opening the same URLs by itself.
    // The peers for the largest count all run from the start, and a measurement uses the first n
    // of them, so the machine carries the same number of peers whichever count is measured.
    const std::string peer = Arg("peer", "tcp");
    const int repeats = static_cast<int>(ArgNumber("repeats", 5));
    const int gop = static_cast<int>(ArgNumber("gop", 5));
    const std::vector<int> counts = {1, 4, 16};
    const int most = counts.back();

    peers::CameraOptions cameraOptions;
    cameraOptions.gopSize = gop;
    std::vector<std::unique_ptr<peers::TcpCamera>> tcp;
    std::unique_ptr<peers::RtspServer> rtsp;
    std::vector<bench::CameraConfig> cameras;
    if (peer == "rtsp") {
        peers::RtspServerOptions options;
        options.gopSize = gop;
        rtsp = std::make_unique<peers::RtspServer>(options);
        rtsp->Start();
        for (int i = 0; i < most; ++i) {
            // accessName is written without the leading slash, which substr(1) removes. All the
            // cameras share one server and one path here, whereas over TCP each has a peer and a
            // port of its own.
            cameras.push_back({.id = 100 + i, .transport = 0, .port = rtsp->Port(),
                               .accessName = std::string(peers::RtspServer::kH264Path).substr(1)});
        }
    } else {
        for (int i = 0; i < most; ++i) {
            tcp.push_back(std::make_unique<peers::TcpCamera>(cameraOptions));
            tcp.back()->Start();
            cameras.push_back({.id = 100 + i, .transport = 0, .port = tcp.back()->Port()});
        }
    }
    // Gives the peers time to start producing before the first opening is timed.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The same openings without the driver: FFmpeg alone opening and
    // probing the same URLs, one thread per camera, all at once.
    auto urlOf = [&](const bench::CameraConfig& c) {
        return peer == "rtsp" ? rtsp->Url(peers::RtspServer::kH264Path)
                              : "tcp://127.0.0.1:" + std::to_string(c.port);
    };
    // The Python RTSP server may give up under many clients at once: then it
    // is said, and it starts again on the same port.
    int serverRestarts = 0;
    // Called after each measurement, so that a server that ended under one load does not spoil the
    // next. It does nothing over TCP, where there is no server object, or while the server still
    // runs.
    auto keepServer = [&](const char* after) {
        if (!rtsp || rtsp->Running()) return;
        ++serverRestarts;
        // Prints at most the last 1500 characters: an output of 4000 is printed from 2500 on, a
        // shorter one from the beginning.
        std::printf("  the RTSP server ended (after %s); its last output:\n%s\n", after,
                    rtsp->Output().substr(rtsp->Output().size() > 1500 ? rtsp->Output().size() - 1500 : 0).c_str());
        rtsp->Start();
    };
    // Returns the wall time until the slowest of the n openings is done, thread start included.
    // Failed openings are reported on stderr but their time still counts in the result.
    auto openAlone = [&](int n) {
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        const auto before = Clock::now();
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                AVDictionary* options = nullptr;
                if (peer == "rtsp") av_dict_set(&options, "rtsp_transport", "tcp", 0);
                // In microseconds, so 10 s: a peer that stays silent ends the opening instead of
                // blocking the join below.
                av_dict_set(&options, "timeout", "10000000", 0);
                AVFormatContext* input = nullptr;
                const std::string url = urlOf(cameras[i]);
                bool ok = avformat_open_input(&input, url.c_str(), nullptr, &options) >= 0;
                // Probing is skipped when the opening failed. input is null in that case, which
                // avformat_close_input accepts, so the clean-up below serves both outcomes.
                ok = ok && avformat_find_stream_info(input, nullptr) >= 0;
                // avformat_open_input takes the entries it knows out of the dictionary and leaves
                // the rest, which must be freed here.
                av_dict_free(&options);
                avformat_close_input(&input);
                if (!ok) ++failed;
            });
        }
        for (auto& t : threads) t.join();
        if (failed > 0) std::fprintf(stderr, "init: %d of %d openings failed with FFmpeg alone\n", failed.load(), n);
        return Seconds(Clock::now() - before).count();
    };
    std::map<int, std::vector<double>> bareTimes;

    Scratch scratch;
    bench::DriverHost host;
    std::map<int, std::vector<double>> times;
    std::map<std::string, int> complaints;
    int failures = 0;
    // Driver and FFmpeg alone take turns, so that both meet the same load.
    for (int repeat = 0; repeat < repeats; ++repeat) {
        for (std::size_t k = 0; k < counts.size(); ++k) {
            // The starting count moves on with each repeat: 1, 4, 16, then 4, 16, 1, then 16, 1,
            // 4. The loop for the driver below uses the same rotation, so both sides see the
            // counts in the same order.
            bareTimes[counts[(k + repeat) % counts.size()]].push_back(openAlone(counts[(k + repeat) % counts.size()]));
            keepServer("FFmpeg alone");
        }
        (void)host.TakeComplaints();
        for (std::size_t k = 0; k < counts.size(); ++k) {
            // Each repeat starts with another count, so that no count always
            // comes first after the peers' quiet time.
            const int n = counts[(k + repeat) % counts.size()];
            // Each measurement starts and ends the driver anew, so no state of an earlier
            // InitHardware is left. The library stays loaded after the first time, and neither
            // loading nor InitDriver falls into the timed part.
            if (!host.Open(VACQ_DRIVER_PATH)) return 1;
            const std::vector<bench::CameraConfig> some(cameras.begin(), cameras.begin() + n);
            const std::u16string path = bench::WriteConfiguration(scratch.File("init.xml"), some);
            // InitHardware can return success and still report an error through the message
            // callback, so the counter is compared before and after; either sign makes the run a
            // failure.
            const int errorsBefore = host.ErrorMessages();
            const auto before = Clock::now();
            const bool ok = host.Call("InitHardware", host.Api().InitHardware(path.c_str(), host.Buffer()));
            const double seconds = Seconds(Clock::now() - before).count();
            host.Close();
            keepServer("the driver");
            if (!ok || host.ErrorMessages() != errorsBefore) ++failures;
            times[n].push_back(seconds);
        }
        // Collected after each repeat, because the next one empties the host's list again once
        // FFmpeg's own openings are done. That way only complaints from the driver's part are
        // added up.
        for (const auto& [key, count] : host.TakeComplaints()) complaints[key] += count;
    }
    // The medians for one camera are the base of the "vs one" columns. With openings that truly
    // run in parallel the ratio for 16 cameras stays near 1; one after the other it would go
    // towards 16.
    const double one = Median(times[1]);
    std::printf("InitHardware wall time, %s cameras on 127.0.0.1 (%s, key frame every %d frames at 25 Hz), "
                "median of %d\n",
                peer.c_str(), peer == "rtsp" ? "one RTSP server, shared H.264 path" : "one ffmpeg + relay each",
                gop, repeats);
    std::printf("%8s %10s %10s %10s %14s %8s   %s\n", "cameras", "median ms", "min ms", "max ms", "vs one camera",
                "goal", "FFmpeg alone: median ms, vs one");
    const double bareOne = Median(bareTimes[1]);
    for (int n : counts) {
        const auto& t = times[n];
        std::printf("%8d %10.1f %10.1f %10.1f %13.2fx %8s   %10.1f %7.2fx\n", n, Median(t) * 1e3,
                    *std::min_element(t.begin(), t.end()) * 1e3, *std::max_element(t.begin(), t.end()) * 1e3,
                    Median(t) / one, n == most ? "<= 1.50x" : "", Median(bareTimes[n]) * 1e3,
                    Median(bareTimes[n]) / bareOne);
    }
    std::printf("  (FFmpeg alone: avformat_open_input + avformat_find_stream_info of the same URLs, one thread per "
                "camera, all at once, no driver)\n");
    if (failures > 0) std::printf("  %d initialisations reported an error\n", failures);
    if (serverRestarts > 0) std::printf("  the RTSP server was started again %d times\n", serverRestarts);
    std::printf("  through the driver (a stream joined between key frames makes the decoder complain until "
                "the next):\n");
    PrintComplaints(complaints);
    return 0;
}

// ---------------------------------------------------------------------------
// 2. Many cameras

// A UDP port on 127.0.0.1 for a reader, taken from below the range the
// system hands out for senders: an ffmpeg camera's own sending socket gets
// one from there, and must not hold the port another camera sends to.
std::uint16_t ReaderUdpPort() {
    // Static, so successive calls move on and two readers get different ports although the probing
    // socket is closed again. The process id spreads the starting points: id 1234 gives 20000 +
    // 234 * 16 = 23744, and the highest start is 27984.
    static std::uint16_t next = static_cast<std::uint16_t>(20000 + (::getpid() % 500) * 16);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const std::uint16_t port = next;
        // Moved on before the probe, so a port found busy is not tried again at once. After 29990
        // the search goes back to 20000, which keeps it within the intended range.
        next = next >= 29990 ? 20000 : static_cast<std::uint16_t>(next + 1);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // Only a real bind shows whether a port is free. The socket is closed at once, since the
        // reader has to bind the port itself.
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free) return port;
    }
    return peers::FreeUdpPort();
}

// The ffmpeg command sending a file again and again at its own rate, its
// packets copied as they are: a camera whose own CPU is next to nothing.
class ReplayCamera {
public:
    ReplayCamera(const std::string& file, std::uint16_t port) : port_(port) {
        // -re paces the sending by the file's own time stamps and -stream_loop -1 repeats it
        // without end. A datagram of 1316 bytes holds seven MPEG-TS packets of 188. The info log
        // level is needed because WaitReady waits for a line of that level.
        child_.Start({"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-re", "-stream_loop",
                      "-1", "-i", file, "-map", "0:v", "-c", "copy", "-f", "mpegts",
                      "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316&localaddr=127.0.0.1"});
    }
    void WaitReady() {
        // ffmpeg prints this line once it has opened its output, so from here on packets can be
        // expected. Without it within 10 s the wait fails.
        child_.WaitForLine([](std::string_view line) { return line.starts_with("Output #0"); },
                           std::chrono::seconds(10), "ffmpeg to send the file");
    }
    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return child_.Pid(); }

private:
    std::uint16_t port_;
    peers::ChildProcess child_;
};

// The result of one recording. The times and counts of the window are filled only when initialised
// is true; sinks and complaints are taken in either case once the driver could be opened.
struct ManyRun {
    int cameras = 0;
    std::int32_t dataType = bench::kPicture;
    bool initialised = false;
    double windowSeconds = 0;
    std::int64_t delivered = 0;  // frames handed over in the window, all cameras
    std::int64_t bytes = 0;      // of the hand-offs in the window
    double expected = 0;         // frames the cameras sent in the window, all cameras
    std::int64_t short_ = 0;     // frames missing in the window, summed over cameras
    double cpuSeconds = 0;       // this process in the window
    double cameraCpuSeconds = 0; // the ffmpeg cameras in the window
    bench::SinkTotals sinks;
    std::map<std::string, int> complaints;
    std::string load;
    // Judges the run by several independent signs, since a loss may show in only one of them. The
    // sinks' plain dropped total is left out because it also holds drops before the start and
    // after the stop. Complaints whose key begins with "message:" do not count either.
    bool Lossless() const {
        int serious = 0;
        for (const auto& [key, count] : complaints) {
            // Every complaint of the reader or of the demuxer means data went missing.
            if (key.starts_with("ffmpeg:") || key.starts_with("trace:")) serious += count;
        }
        return initialised && short_ == 0 && sinks.droppedTooBig == 0 && sinks.corrupt == 0 && serious == 0;
    }
};

// Records the first n cameras of `all`, which must already be sending, and evaluates only a window
// after the warming up. If opening the driver or one of the three starting calls fails, the run
// comes back with initialised false.
ManyRun RecordMany(bench::DriverHost& host, const Scratch& scratch, std::vector<std::unique_ptr<ReplayCamera>>& all,
                   int n, std::int32_t dataType, double rateHz, double warmSeconds, double windowSeconds) {
    ManyRun run;
    run.cameras = n;
    run.dataType = dataType;
    std::vector<bench::CameraConfig> cameras;
    std::vector<std::int32_t> motionIds;
    for (int i = 0; i < n; ++i) {
        // The ids run from 300 on; they are the keys by which the arrivals are sorted to their
        // cameras below.
        cameras.push_back({.id = 300 + i, .transport = 1, .port = all[i]->Port(), .dataType = dataType,
                           .sampleRate = rateHz});
        if (dataType == bench::kMotion) motionIds.push_back(300 + i);
    }
    // Must be set before hand-offs come, as the host reads the frame count only from packets on
    // this list. For pictures the list is empty, which also clears that of an earlier run.
    host.ExpectMotion(motionIds);
    // The host outlives the single recording. The three calls that follow throw away what the
    // previous one, or this InitDriver, left in it, so the results below belong to this run alone.
    if (!host.Open(VACQ_DRIVER_PATH)) return run;
    (void)host.TakeArrivals();
    (void)host.TakeComplaints();
    (void)host.TakeSinkTotals();
    const std::u16string path = bench::WriteConfiguration(scratch.File("many.xml"), cameras);
    const int errorsBefore = host.ErrorMessages();
    auto& api = host.Api();
    // The chain stops at the first failure, so no later entry point is called on a driver that did
    // not get through the earlier one.
    run.initialised = host.Call("InitHardware", api.InitHardware(path.c_str(), host.Buffer())) &&
                      host.ErrorMessages() == errorsBefore &&
                      host.Call("PrepareAcquisition", api.PrepareAcquisition(host.Buffer())) &&
                      host.Call("StartAcquisition", api.StartAcquisition(host.Buffer()));
    if (run.initialised) {
        std::this_thread::sleep_for(Seconds(warmSeconds));
        // What the openings and the start said (a stream joined between key
        // frames makes the decoder complain until the next) does not count.
        (void)host.TakeComplaints();
        // Reads running totals since each process started, so only the difference of two readings
        // means anything.
        auto cameraCpu = [&] {
            double sum = 0;
            for (int i = 0; i < n; ++i) sum += bench::ProcessCpuSeconds(all[i]->Pid());
            return sum;
        };
        // The three readings are taken in the same order at both ends of the window. Reading /proc
        // for many cameras takes a moment, and this way each pair of readings still spans nearly
        // the same length of time.
        const double cpuBefore = bench::ProcessCpuSeconds();
        const double cameraBefore = cameraCpu();
        const auto from = Clock::now();
        std::this_thread::sleep_for(Seconds(windowSeconds));
        const double cpuAfter = bench::ProcessCpuSeconds();
        const double cameraAfter = cameraCpu();
        const auto to = Clock::now();
        // Read before the driver is stopped, so that it reflects the load during the window.
        run.load = bench::LoadAverage();
        (void)host.Call("StopAcquisition", api.StopAcquisition(host.Buffer()));
        (void)host.Call("FinishAcquisition", api.FinishAcquisition(host.Buffer()));
        run.windowSeconds = Seconds(to - from).count();
        run.cpuSeconds = cpuAfter - cpuBefore;
        run.cameraCpuSeconds = cameraAfter - cameraBefore;

        // Pictures: those handed over in the window. Groups: a group is
        // handed over when it is complete, so its frames are counted at the
        // time of its last frame's arrival; groups of 25 frames at 25 Hz make
        // the window's edges coarse, so the window is widened to whole
        // groups: from the first group handed after its start to the last
        // handed before its end, each frame stands for one frame interval.
        std::map<std::int32_t, std::vector<bench::Arrival>> byCamera;
        // Taken after FinishAcquisition, so the list is complete. It still holds the arrivals of
        // the warming up and of the stop, which the comparisons with from and to leave out.
        for (const bench::Arrival& a : host.TakeArrivals()) byCamera[a.packetId].push_back(a);
        for (const bench::CameraConfig& c : cameras) {
            const auto& arrivals = byCamera[c.id];
            std::int64_t frames = 0;
            double expected = 0;
            if (dataType == bench::kPicture) {
                for (const auto& a : arrivals) {
                    // The window is half open: an arrival exactly at its start counts, one exactly
                    // at its end does not.
                    if (a.at < from || a.at >= to) continue;
                    ++frames;
                    run.bytes += a.bytes;
                }
                // For 10 s at 25 Hz this is 250 pictures. The measured length is used rather than
                // the requested one, because the sleep may last a little longer.
                expected = rateHz * run.windowSeconds;
            } else {
                std::optional<Clock::time_point> first, last;
                for (const auto& a : arrivals) {
                    if (a.at < from || a.at >= to) continue;
                    if (!first) {
                        // With groups of 25 at 25 Hz arriving at 0.4, 1.4 ... 9.4 s, the one at
                        // 0.4 only marks the start. The nine after it bring 225 frames, and 9.0 s
                        // at 25 Hz expect 225.
                        first = a.at;  // the frames of this group came before the window
                        continue;
                    }
                    last = a.at;
                    frames += a.frames;
                }
                // Needs two groups within the window. With fewer, expected stays 0 and nothing can
                // be found missing, so the window has to be clearly longer than two groups.
                if (first && last) expected = rateHz * Seconds(*last - *first).count();
            }
            run.delivered += frames;
            run.expected += expected;
            // One frame of slack for the window's edges and the sender's jitter.
            run.short_ += std::max<std::int64_t>(0, std::llround(expected) - 1 - frames);
        }
    }
    host.Close();
    // Read only after the driver has ended, because the sinks trace their totals at the finish.
    // Complaints from the window up to the end of the driver are in the list taken next.
    run.sinks = host.TakeSinkTotals();
    run.complaints = host.TakeComplaints();
    return run;
}

// referenceMs: the column "vs bare"; secondMs: a second reference (NaN: none).
void PrintManyRun(const ManyRun& r, double referenceMs, double secondMs) {
    // A failed run has no window, so the divisions below would have nothing to divide by; only the
    // reasons are printed.
    if (!r.initialised) {
        std::printf("%8d   initialisation failed\n", r.cameras);
        PrintComplaints(r.complaints);
        return;
    }
    const double perPictureMs = r.delivered > 0 ? r.cpuSeconds / static_cast<double>(r.delivered) * 1e3 : NAN;
    char second[16] = "";
    // Stays an empty string without a second reference, so the column is blank but keeps its
    // width. A cost of 5.5 ms against a reference of 5.0 prints +10.0%.
    if (!std::isnan(secondMs)) std::snprintf(second, sizeof second, "%+8.1f%%", (perPictureMs / secondMs - 1) * 100);
    std::printf("%8d %7lld/%-7.0f %6lld %9.2f %+8.1f%% %9s %9.0f%% %9.0f%% %7lld/%-7lld %8s  %s\n", r.cameras,
                static_cast<long long>(r.delivered), r.expected, static_cast<long long>(r.short_), perPictureMs,
                (perPictureMs / referenceMs - 1) * 100, second, r.cpuSeconds / r.windowSeconds * 100,
                r.cameraCpuSeconds / r.windowSeconds * 100, static_cast<long long>(r.sinks.transmitted),
                static_cast<long long>(r.sinks.received), r.Lossless() ? "none" : "LOST", r.load.c_str());
    if (r.dataType == bench::kPicture && r.delivered > 0) {
        std::printf("%8s JPEG pictures of %.0f bytes on average\n", "", static_cast<double>(r.bytes) / r.delivered);
    }
    if (!r.Lossless()) PrintComplaints(r.complaints);
}

// CPU per packet of a bare demuxing loop over the file: what grouping adds
// to nothing.
double DemuxMsPerPacket(const std::string& path, int passes) {
    // Keeps the least of the passes rather than the median: other load on the machine can only add
    // to the cost of such a short loop. The opening lies outside the measurement. NaN means that
    // the file could not be opened.
    double best = 0;
    for (int pass = 0; pass < passes; ++pass) {
        AVFormatContext* input = nullptr;
        if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return NAN;
        const double before = bench::ProcessCpuSeconds();
        std::int64_t packets = 0;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(input, packet) >= 0) {
            ++packets;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        // The count is raised to at least 1, so a file without packets does not lead to a division
        // by zero.
        const double ms = (bench::ProcessCpuSeconds() - before) / static_cast<double>(std::max<std::int64_t>(packets, 1)) * 1e3;
        avformat_close_input(&input);
        // The first pass is taken as it is, since the starting value 0 would otherwise remain the
        // least.
        if (pass == 0 || ms < best) best = ms;
    }
    return best;
}

// FFmpeg alone reading one camera as the connector opens it (same URL and
// options), for `seconds` after one second: CPU of this process per frame,
// with each frame decoded and encoded or only read.
bench::LoopCost BareLive(std::uint16_t port, double seconds, bool decode) {
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    AVDictionary* options = nullptr;
    // Also in microseconds, 10 s, so a camera that sends nothing cannot block the benchmark for
    // good. With overrun_nonfatal an overrun of the receive buffer costs data but does not end the
    // reading.
    av_dict_set(&options, "timeout", "10000000", 0);
    av_dict_set(&options, "overrun_nonfatal", "1", 0);
    AVFormatContext* input = nullptr;
    const bool open = avformat_open_input(&input, url.c_str(), nullptr, &options) >= 0;
    av_dict_free(&options);
    if (!open) return {};
    bench::LoopCost cost;
    const int video = avformat_find_stream_info(input, nullptr) >= 0
                          ? av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    bench::DecodeEncodeLoop loop;
    // The decoder and encoder are opened only when they are used; the read-only measurement must
    // not carry their cost.
    if (video >= 0 && (!decode || loop.Open(input->streams[video]->codecpar))) {
        ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
        // During the first second packets are handled just as later but not counted. It takes up
        // the packets queued while probing and lets the decoder find a key frame to start from.
        const auto warm = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < warm && av_read_frame(input, packet.get()) >= 0) {
            if (decode && packet->stream_index == video) (void)loop.Push(packet.get());
            av_packet_unref(packet.get());
        }
        const double cpuBefore = bench::ProcessCpuSeconds();
        // The loop's byte total already includes the pictures of the warming up, so the difference
        // is formed at the end.
        const std::int64_t bytesBefore = loop.Bytes();
        const auto from = Clock::now();
        const auto end = from + Seconds(seconds);
        while (Clock::now() < end && av_read_frame(input, packet.get()) >= 0) {
            // Without decoding each video packet counts as one picture, which holds for a stream
            // whose packets carry one frame each. Packets of other streams are read but not
            // counted in either case.
            if (packet->stream_index == video) cost.pictures += decode ? loop.Push(packet.get()) : 1;
            av_packet_unref(packet.get());
        }
        cost.cpuSeconds = bench::ProcessCpuSeconds() - cpuBefore;
        cost.wallSeconds = Seconds(Clock::now() - from).count();
        cost.bytes = loop.Bytes() - bytesBefore;
    }
    avformat_close_input(&input);
    return cost;
}

// NaN instead of a division by zero when nothing was read, so a failed reference shows up in the
// table and in the columns derived from it.
double MsPer(const bench::LoopCost& cost) {
    return cost.pictures > 0 ? cost.cpuSeconds / static_cast<double>(cost.pictures) * 1e3 : NAN;
}

int RunMany() {
    // Runs in four parts that build on each other: references without the driver, one camera with
    // the driver and FFmpeg in turn, the search for the largest count without a loss, and groups
    // of pictures at that count. The measured cost of one camera gives the search its starting
    // point.
    const std::string input = Arg("input", "");
    const double window = ArgNumber("window", 10);
    const double warm = ArgNumber("warm", 3);
    const int maxCameras = static_cast<int>(ArgNumber("max", 16));
    const int groupCameras = static_cast<int>(ArgNumber("groups", 16));
    const double rateHz = ArgNumber("rate", 25);
    if (input.empty()) {
        std::fprintf(stderr, "many: --input=FILE is required\n");
        return 2;
    }
    av_log_set_level(AV_LOG_WARNING);

    // The reference: the same stream, decoded and encoded with nothing around it.
    const bench::LoopCost bare = bench::DecodeEncodeFile(input, 3);
    if (bare.pictures == 0) {
        std::fprintf(stderr, "many: cannot decode %s\n", input.c_str());
        return 1;
    }
    // Milliseconds per picture, the base of the "vs file" column: 750 pictures in 3 s of CPU time
    // make 4 ms.
    const double bareMs = bare.cpuSeconds / static_cast<double>(bare.pictures) * 1e3;
    const double demuxMs = DemuxMsPerPacket(input, 3);

    Scratch scratch;
    std::vector<std::unique_ptr<ReplayCamera>> cameras;
    // Only ever adds cameras. Those already started go on sending to the end of the benchmark,
    // also while a later run records fewer of them.
    auto ensureCameras = [&](int n) {
        while (static_cast<int>(cameras.size()) < n) {
            cameras.push_back(std::make_unique<ReplayCamera>(input, ReaderUdpPort()));
            cameras.back()->WaitReady();
        }
    };
    ensureCameras(1);
    // The read-only reference for the groups (av_log quiet: joining the
    // stream between key frames makes the decoder complain until the next).
    av_log_set_level(AV_LOG_FATAL);
    // Measured before the DriverHost exists. From then on the host's own log callback is in place,
    // which does not look at the level set here.
    const bench::LoopCost liveRead = BareLive(cameras.front()->Port(), window, false);
    av_log_set_level(AV_LOG_WARNING);
    const double liveReadMs = MsPer(liveRead);
    bench::DriverHost host;

    std::printf("recorded %.0f s after %.0f s of warming up; CPU of this process (the driver and its host) "
                "from getrusage, of the cameras from /proc; not pinned to a core\n", window, warm);
    std::printf("references without the driver, CPU of this process per picture, one thread:\n");
    std::printf("  decode-and-encode loop over the file (median of 3):     %6.2f ms per picture, JPEG pictures of "
                "%.0f bytes on average (the sink's quantiser)\n",
                bareMs, static_cast<double>(bare.bytes) / static_cast<double>(bare.pictures));
    std::printf("  demuxing the file, read only:                           %6.3f ms per packet\n", demuxMs);
    std::printf("  FFmpeg reading one camera over UDP, read only:          %6.3f ms per frame\n", liveReadMs);
    std::printf("  FFmpeg reading one camera over UDP, decode and encode:  see the pairs below\n\n");

    // One camera, the driver and FFmpeg alone (the same URL and options, the
    // same decode-and-encode loop) taking turns, so that both meet the same
    // load.
    const char* header = "%8s %15s %6s %9s %9s %9s %10s %10s %15s %8s  %s\n";
    std::printf("pictures (4098): CPU per delivered picture against the decode-and-encode loop over the file "
                "(vs file) and against FFmpeg alone reading the camera just before (vs live)\n");
    std::printf(header, "cameras", "pictures/sent", "short", "ms/pic", "vs file", "vs live", "driver CPU", "cameras CPU",
                "sink sent/recv", "lost", "load average");
    std::vector<ManyRun> runs;
    std::vector<double> aloneMs, driverMs;
    const int pairs = static_cast<int>(ArgNumber("pairs", 2));
    for (int pair = 0; pair < pairs; ++pair) {
        av_log_set_level(AV_LOG_FATAL);
        // Reads the same UDP port that the driver opens next. That works because BareLive closes
        // its input before it returns and the recording has closed the driver before the next pair
        // begins.
        const bench::LoopCost alone = BareLive(cameras.front()->Port(), window, true);
        av_log_set_level(AV_LOG_WARNING);
        aloneMs.push_back(MsPer(alone));
        std::printf("%8s %7lld/%-7.0f %6s %9.2f %+8.1f%% %9s %9.0f%% %10s %15s %8s  %s\n", "alone",
                    static_cast<long long>(alone.pictures), rateHz * alone.wallSeconds, "", aloneMs.back(),
                    (aloneMs.back() / bareMs - 1) * 100, "", alone.cpuSeconds / alone.wallSeconds * 100, "", "", "",
                    bench::LoadAverage().c_str());
        if (alone.pictures > 0) {
            std::printf("%8s JPEG pictures of %.0f bytes on average\n", "",
                        static_cast<double>(alone.bytes) / static_cast<double>(alone.pictures));
        }
        runs.push_back(RecordMany(host, scratch, cameras, 1, bench::kPicture, rateHz, warm, window));
        PrintManyRun(runs.back(), bareMs, aloneMs.back());
        // A recording that delivered nothing has no cost per picture and stays out of the median.
        if (runs.back().delivered > 0) driverMs.push_back(runs.back().cpuSeconds / runs.back().delivered * 1e3);
    }
    const double liveBareMs = Median(aloneMs);
    std::printf("one camera, median of %d: the driver %.2f ms per picture, FFmpeg alone %.2f ms (%+.1f%%), the loop "
                "over the file %.2f ms (%+.1f%%); goal: within 10%%\n",
                pairs, Median(driverMs), liveBareMs, (Median(driverMs) / liveBareMs - 1) * 100, bareMs,
                (Median(driverMs) / bareMs - 1) * 100);

    // Two cores' worth of pictures at the measured cost, less a little for
    // the cameras: the first guess. Up one camera at a time while nothing is
    // lost, else halve the interval to the largest lossless count.
    const double perPicture = (driverMs.empty() ? bareMs : Median(driverMs)) / 1e3;
    // One lossy run among the pairs is enough to count a single camera as lossy. The search below
    // is then skipped and the result is 0.
    const bool oneLossless = std::all_of(runs.begin(), runs.end(), [](const ManyRun& r) { return r.Lossless(); });
    int lossless = oneLossless ? 1 : 0;  // the largest count seen without a loss
    int lossy = oneLossless ? 0 : 1;     // the smallest count seen with one (0: none)
    // Two cores at 85 percent give 1.7 s of CPU per second. At 5 ms per picture and 25 Hz a camera
    // needs 0.125 s, so the guess is 13 cameras, limited to between 2 and the --max value.
    int n = std::clamp(static_cast<int>(2.0 * 0.85 / (perPicture * rateHz)), 2, maxCameras);
    const int maxRuns = static_cast<int>(ArgNumber("runs", 5));
    // The search keeps lossless < n, and n < lossy once a loss was seen. It ends when no count is
    // left between the two, at the --max count, or after --runs recordings, since each takes the
    // warming up and the window again.
    for (int step = 0; step < maxRuns && lossy != 1 && n > lossless && n <= maxCameras && (lossy == 0 || n < lossy);
         ++step) {
        ensureCameras(n);
        runs.push_back(RecordMany(host, scratch, cameras, n, bench::kPicture, rateHz, warm, window));
        PrintManyRun(runs.back(), bareMs, liveBareMs);
        if (runs.back().Lossless()) {
            lossless = n;
        } else {
            lossy = n;
        }
        // After a loss at 13 with only one camera known to be good, the next count is 7; if that
        // holds, 10 follows, then 11 or 8. When the two are neighbours the division gives lossless
        // itself and the loop ends.
        n = lossy == 0 ? n + 1 : (lossless + lossy) / 2;
    }
    // The interval is closed: the largest good count and the smallest bad one are neighbours. The
    // other branches say that no loss was met, or that the recordings ran out first.
    if (lossy == lossless + 1) {
        std::printf("largest number of cameras without a lost picture: %d (%d lost pictures)\n", lossless, lossy);
    } else if (lossy == 0) {
        std::printf("largest number of cameras without a lost picture: at least %d (none lost up to there)\n",
                    lossless);
    } else {
        std::printf("largest number of cameras without a lost picture: between %d and %d (the runs ran out)\n",
                    lossless, lossy - 1);
    }
    const int largest = lossless;

    std::printf("\ngroups of pictures (4100), no decoding: CPU per delivered frame against FFmpeg alone "
                "reading a camera (%.3f ms per frame)\n",
                liveReadMs);
    std::printf(header, "cameras", "frames/sent", "short", "ms/frame", "vs read", "", "driver CPU", "cameras CPU",
                "sink sent/recv", "lost", "load average");
    // At least one camera, even if the pictures had losses with a single one. The second count is
    // added only when it is larger, so the same number is not recorded twice.
    std::vector<int> groupCounts = {std::max(largest, 1)};
    if (groupCameras > groupCounts.front()) groupCounts.push_back(groupCameras);
    for (int count : groupCounts) {
        ensureCameras(count);
        const ManyRun r = RecordMany(host, scratch, cameras, count, bench::kMotion, rateHz, warm, window);
        // NaN leaves the second comparison blank, as there is only the read-only reference for
        // groups.
        PrintManyRun(r, liveReadMs, NAN);
    }
    std::printf("(driver CPU, cameras CPU: percent of one core, the machine has %ld; sink sent/recv: the sinks' "
                "own counts over the whole recording, from their trace; short: frames missing in the window; lost: "
                "a frame short, a picture replaced for its size, a corrupt packet, or a complaint of FFmpeg or the "
                "driver during the window)\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}

// ---------------------------------------------------------------------------
// 3. Latency

struct Received {
    // A picture waiting in the queue. It owns a copy of the bytes, so the worker does not depend
    // on the driver's buffer after the hand-off has returned.
    Clock::time_point at;
    std::int64_t stamp;  // the driver's, 100 ns ticks
    std::int32_t packetId;
    std::vector<std::uint8_t> jpeg;
};

// One picture read back: its frame number (-1: unreadable), arrival, stamp
// and channel.
struct ReadPicture {
    int number;
    Clock::time_point at;
    std::int64_t stamp;
    std::int32_t packetId;
};

// Reads the frame numbers of the pictures on a thread of its own, so that
// the driver's reading thread only pays for a copy.
class NumberReader {
public:
    // The thread starts in the constructor and uses the other members at once. worker_ is
    // therefore declared last: members are constructed in the order of their declaration, and the
    // lock and the queue must exist first.
    NumberReader() : worker_([this] { Work(); }) {}
    // Finish may have been called before; the joinable test in it makes the second call harmless.
    ~NumberReader() { Finish(); }

    // Runs on the driver's thread and so does no more than copy and wake the worker. Decoding here
    // would lengthen the very delay that is being measured. Not to be called after Finish, as
    // nobody takes the picture out any more.
    void Add(Clock::time_point at, const std::uint8_t* data, std::int32_t size, std::int64_t stamp = 0,
             std::int32_t packetId = 0) {
        std::lock_guard lock(mutex_);
        queue_.push_back({at, stamp, packetId, std::vector<std::uint8_t>(data, data + size)});
        changed_.notify_one();
    }
    void Finish() {
        {
            // done_ is set under the lock. Otherwise the worker could find it unset, miss the
            // notification and then wait for ever, and the join below with it.
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_one();
        }
        if (worker_.joinable()) worker_.join();
    }
    // Every picture, in the order of arrival.
    const std::vector<ReadPicture>& Results() const { return results_; }
    // CPU time of the reading thread so far, seconds.
    double CpuSeconds() const { return cpuNs_.load() * 1e-9; }

private:
    void Work() {
        constexpr int kLowres = 3;  // an eighth of the size: the blocks stay 8 pixels wide
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        ffmpeg::AvCodecContextPtr decoder = ffmpeg::MakeCodecContext(codec);
        decoder->lowres = kLowres;
        // If the decoder cannot be opened, the pictures are still taken out and listed, each with
        // the number -1, so arrivals and stamps are not lost.
        const bool open = avcodec_open2(decoder.get(), codec, nullptr) >= 0;
        ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
        ffmpeg::AvFramePtr frame = ffmpeg::MakeFrame();
        // Counts only CPU time of the calling thread; the time spent waiting for the next picture
        // does not show in it.
        auto threadCpuNs = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        const std::int64_t cpuStart = threadCpuNs();
        for (;;) {
            // Stored at the start of each round, so the value covers the pictures finished so far.
            // It is atomic because RunLatency reads it while the worker runs, to take this thread
            // out of the process's CPU time.
            cpuNs_.store(threadCpuNs() - cpuStart);
            Received item;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return done_ || !queue_.empty(); });
                // An empty queue after the wait means that Finish was called. Pictures still
                // queued at that time are worked off first, so the results are complete after the
                // join.
                if (queue_.empty()) return;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            int number = -1;
            // The packet only borrows the bytes of item and holds no reference to them. That is
            // why the pointer is cleared again below, before item goes out of scope.
            packet->data = item.jpeg.data();
            packet->size = static_cast<int>(item.jpeg.size());
            if (open && avcodec_send_packet(decoder.get(), packet.get()) >= 0 &&
                avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
                number = bench::StampingCamera::ReadFrameNumber(frame->data[0], frame->linesize[0], kLowres);
                av_frame_unref(frame.get());
            }
            packet->data = nullptr;
            packet->size = 0;
            // Each picture taken out leaves exactly one entry, readable or not, in the order in
            // which it was added.
            results_.push_back({number, item.at, item.stamp, item.packetId});
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Received> queue_;
    bool done_ = false;
    std::vector<ReadPicture> results_;  // worker only until joined
    std::atomic<std::int64_t> cpuNs_{0};
    std::thread worker_;
};

int RunLatency() {
    // Records one camera that writes its frame number into each picture. The number read back from
    // a JPEG selects that frame's send time, and the difference to the arrival is the latency. An
    // independent decode-and-encode of the camera's own packets gives the goal to compare with.
    const double seconds = ArgNumber("seconds", 60);
    // The length of the stretches at both ends that are compared for growth. 60 s give 10 s each,
    // 15 s give 5 s each; a third at most keeps them from overlapping.
    const double edge = std::min(10.0, seconds / 3);
    const bool pesLength = Arg("open-pes-length", "no") == "no";
    const bool mjpeg = Arg("mjpeg", "no") != "no";
    // Today's reader: FFmpeg's parsers frame the stream, a frame goes on
    // when the next one begins.
    const bool today = Arg("today", "no") != "no";
    // RTSP: the camera's frames, one per datagram, go through the RTSP
    // server of the tests, which sends each as soon as it comes.
    const std::string rtsp = Arg("rtsp", "");
    if (!rtsp.empty() && rtsp != "tcp" && rtsp != "udp") {
        std::fprintf(stderr, "latency: --rtsp takes tcp or udp\n");
        return 2;
    }
    av_log_set_level(AV_LOG_WARNING);

    bench::StampingCameraOptions options;
    options.port = ReaderUdpPort();
    options.writePesLength = pesLength;
    options.mjpeg = mjpeg;
    // The relay takes one raw frame per datagram, so with --rtsp the camera leaves out the MPEG-TS
    // layer.
    options.rawH264 = !rtsp.empty();
    bench::StampingCamera camera(options);
    std::string error;
    if (!camera.Start(&error)) {
        std::fprintf(stderr, "latency: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<peers::RtspServer> server;
    if (!rtsp.empty()) {
        peers::RtspServerOptions serverOptions;
        // The camera still sends to options.port, but now the RTSP server listens there. The
        // channel is pointed at the server's own port below.
        serverOptions.relayPort = options.port;
        server = std::make_unique<peers::RtspServer>(serverOptions);
        try {
            server->Start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "latency: %s\n", e.what());
            return 1;
        }
    }
    bench::CameraConfig channelConfig{.id = 500, .transport = 1, .port = options.port,
                                      .sampleRate = static_cast<double>(options.rateHz)};
    if (server) {
        // Over RTSP the transport says how the media data travel, 0 for TCP and 1 for UDP, and the
        // access name is needed as well. Without a server the channel reads plain UDP on the
        // camera's port.
        channelConfig.transport = rtsp == "tcp" ? 0 : 1;
        channelConfig.port = server->Port();
        channelConfig.accessName = std::string(peers::RtspServer::kRelayPath).substr(1);
    }
    const double intervalMs = 1e3 / options.rateHz;

    Scratch scratch;
    bench::DriverHost host;
    auto reader = std::make_unique<NumberReader>();
    std::atomic<std::size_t> pictureCount{0};
    // Called on the driver's threads, hence the atomic counter. It is counted here rather than in
    // the reader, because the reader may lag behind and the CPU figure needs the pictures
    // delivered so far.
    host.SetPictureObserver([&](std::int32_t, Clock::time_point at, std::int64_t, const std::uint8_t* data,
                                std::int32_t size) {
        pictureCount.fetch_add(1);
        reader->Add(at, data, size);
    });
    if (!host.Open(VACQ_DRIVER_PATH)) return 1;
    const std::u16string path = bench::WriteConfiguration(scratch.File("latency.xml"), {channelConfig});
    auto& api = host.Api();
    // The variable is present only during the three calls below and is removed as soon as the
    // acquisition runs, so nothing started later in this process sees it.
    if (today) ::setenv("VACQ_FRAMES_AT_NEXT_START", "1", 1);
    if (!host.Call("InitHardware", api.InitHardware(path.c_str(), host.Buffer())) ||
        !host.Call("PrepareAcquisition", api.PrepareAcquisition(host.Buffer())) ||
        !host.Call("StartAcquisition", api.StartAcquisition(host.Buffer()))) {
        return 1;
    }
    ::unsetenv("VACQ_FRAMES_AT_NEXT_START");
    const std::string loadBefore = bench::LoadAverage();
    std::this_thread::sleep_for(Seconds(std::min(1.0, seconds)));
    // Separates what the opening and the first second said from the rest. Both lists are printed
    // under headings of their own at the end.
    const auto openingComplaints = host.TakeComplaints();
    auto processCpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    // The driver's CPU: the process's, less the camera's and the number reader's threads.
    const double cpuFrom = processCpu() - camera.SenderCpuSeconds() - reader->CpuSeconds();
    // Taken right after the CPU reading, so that CPU time and pictures cover the same stretch and
    // the first second stays out of both.
    const std::size_t picturesFrom = pictureCount.load();
    std::this_thread::sleep_for(Seconds(seconds - std::min(1.0, seconds)));
    // The same sum as at the start, less its value then. Threads of the camera and of the number
    // reader run in this process too, so without the subtraction their work would be charged to
    // the driver.
    const double driverCpu = processCpu() - camera.SenderCpuSeconds() - reader->CpuSeconds() - cpuFrom;
    const std::size_t picturesInWindow = pictureCount.load() - picturesFrom;
    const std::string loadAfter = bench::LoadAverage();
    (void)host.Call("StopAcquisition", api.StopAcquisition(host.Buffer()));
    (void)host.Call("FinishAcquisition", api.FinishAcquisition(host.Buffer()));
    host.Close();
    // The driver is closed before the camera stops, so the end of the stream is not taken for a
    // fault. Finish then drains the queue; only after it may the results be read without a lock.
    camera.Stop();
    if (server) server->Stop();
    reader->Finish();
    host.SetPictureObserver({});

    // The index is the frame number; a slot that still holds the default time means that no
    // sending was noted for it.
    const std::vector<Clock::time_point> sent = camera.SendTimes();
    std::vector<double> all, first, last, fromNext;
    int unreadable = 0, repeated = 0;
    int lowest = -1, highest = -1;
    std::vector<bool> seen(sent.size(), false);
    const auto& results = reader->Results();
    // The first and last arrivals, unreadable pictures included, bound the two stretches compared
    // for growth.
    const Clock::time_point start = results.empty() ? Clock::now() : results.front().at;
    const Clock::time_point end = results.empty() ? start : results.back().at;
    for (const auto& [number, at, stamp, id] : results) {
        // A number past the last frame sent cannot be right, so it counts as misread rather than
        // being used as an index.
        if (number < 0 || static_cast<std::size_t>(number) >= sent.size()) {
            ++unreadable;
            continue;
        }
        if (seen[number]) ++repeated;
        seen[number] = true;
        lowest = lowest < 0 ? number : std::min(lowest, number);
        highest = std::max(highest, number);
        const double ms = std::chrono::duration<double, std::milli>(at - sent[number]).count();
        all.push_back(ms);
        // Measures against the sending of the following frame. With frames 40 ms apart, a picture
        // that arrives 12 ms after its own sending gives 12 - 40 = -28 ms. A reader that has to
        // wait for the next frame cannot come below zero.
        if (static_cast<std::size_t>(number) + 1 < sent.size() && sent[number + 1] != Clock::time_point{}) {
            fromNext.push_back(std::chrono::duration<double, std::milli>(at - sent[number + 1]).count());
        }
        // A short recording may put a picture into neither list, but not into both: the stretches
        // are at most a third of it each.
        if (at - start < Seconds(edge)) first.push_back(ms);
        if (end - at < Seconds(edge)) last.push_back(ms);
    }
    if (const std::string dump = Arg("dump", ""); !dump.empty()) {
        // frame number, arrival in seconds from the first, send to hand-off in ms
        if (FILE* file = std::fopen(dump.c_str(), "w")) {
            for (const auto& [number, at, stamp, id] : results) {
                if (number < 0 || static_cast<std::size_t>(number) >= sent.size()) continue;
                std::fprintf(file, "%d,%.3f,%.2f\n", number, Seconds(at - start).count(),
                             std::chrono::duration<double, std::milli>(at - sent[number]).count());
            }
            std::fclose(file);
        }
    }
    int missing = 0;
    // Counts gaps only between the lowest and the highest number seen, because the driver joins a
    // running stream and the frames before that were not meant for it. Without any readable
    // picture highest is -1 and the loop does not run.
    for (int i = std::max(lowest, 0); i <= highest; ++i) missing += seen[i] ? 0 : 1;

    // The reference: one frame of this stream decoded and encoded, with
    // nothing around it, timed frame by frame on this thread.
    std::vector<double> loopMs, loopCpuMs;
    bench::DecodeEncodeLoop loop;
    auto threadCpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
    };
    // Uses packets the camera kept from its own stream, so the reference works on the same
    // content. Each packet is timed singly to get a median, which a few disturbed frames do not
    // shift.
    if (loop.Open(camera.Parameters())) {
        for (const auto& packet : camera.KeptPackets()) {
            const auto before = Clock::now();
            const double cpuBefore = threadCpuMs();
            (void)loop.Push(packet.get());
            // The CPU reading encloses the decoding more tightly than the wall time, whose start
            // and end lie outside it.
            loopCpuMs.push_back(threadCpuMs() - cpuBefore);
            loopMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        }
    }
    // CPU time: what the work costs on a free core. The wall time beside it
    // shows what the machine's load made of it.
    const double decodeEncodeMs = Median(loopCpuMs);
    // A frame interval of 40 ms and 4 ms for decoding and encoding would make a goal of 44 ms.
    const double goalMs = intervalMs + decodeEncodeMs;

    if (server) {
        std::printf("camera: H.264 %dx%d at %d Hz (x264 ultrafast, zero latency, key frame every %d), one frame "
                    "per datagram into the tests' GStreamer RTSP server (udpsrc ! rtph264pay), read as RTSP over "
                    "%s; %.0f bytes per frame on average\n",
                    options.width, options.height, options.rateHz, options.gopSize, rtsp.c_str(),
                    camera.MeanFrameBytes());
        std::printf("frames above 64 KB (cut in the relay, so lost): %d of %zu\n", camera.LargeFrames(),
                    sent.size());
    } else if (mjpeg) {
        std::printf("camera: MJPEG %dx%d at %d Hz (quantiser 5), raw JPEGs over UDP to 127.0.0.1; %.0f bytes per "
                    "frame on average\n",
                    options.width, options.height, options.rateHz, camera.MeanFrameBytes());
    } else {
        std::printf("camera: H.264 %dx%d at %d Hz (x264 ultrafast, zero latency, key frame every %d), MPEG-TS over "
                    "UDP to 127.0.0.1, PES length %s; %.0f bytes per frame on average\n",
                    options.width, options.height, options.rateHz, options.gopSize,
                    pesLength ? "written (a frame is complete when its bytes are in)"
                              : "left open (a frame is complete when the next begins)",
                    camera.MeanFrameBytes());
        std::printf("frames above 64 KB (sent with the PES length open): %d of %zu\n", camera.LargeFrames(),
                    sent.size());
    }
    if (server) {
        std::printf("reader: FFmpeg's parser frames RTSP H.264 in either reader (its RTP depacketiser does not "
                    "pass the marker bit on): a frame goes on when the next begins\n");
    } else {
        std::printf("reader: %s\n", today ? "TODAY'S (FFmpeg's parser frames the stream: a frame goes on when the "
                                            "next begins; VACQ_FRAMES_AT_NEXT_START=1)"
                                          : "frames go on as soon as the transport shows them complete");
    }
    std::printf("recorded %.0f s; load average before %s, after %s\n", seconds, loadBefore.c_str(), loadAfter.c_str());
    std::printf("pictures %zu: frame numbers read %zu, unreadable %d, repeated %d, missing between first and last %d\n",
                results.size(), all.size(), unreadable, repeated, missing);
    std::printf("%-34s %9s %9s %9s %9s\n", "send to hand-off, ms", "median", "99th pct", "max", "min");
    std::printf("%-34s %9.1f %9.1f %9.1f %9.1f\n", "whole run", Median(all), Percentile(all, 99),
                all.empty() ? NAN : *std::max_element(all.begin(), all.end()),
                all.empty() ? NAN : *std::min_element(all.begin(), all.end()));
    char label[64];
    std::snprintf(label, sizeof label, "first %.0f s", edge);
    // The same figures for both ends of the run: a delay that builds up would raise the last ones
    // while the median of the whole run might still look good.
    std::printf("%-34s %9.1f %9.1f\n", label, Median(first), Percentile(first, 99));
    std::snprintf(label, sizeof label, "last %.0f s", edge);
    std::printf("%-34s %9.1f %9.1f\n", label, Median(last), Percentile(last, 99));
    std::printf("%-34s %9.1f %9.1f %9.1f %9.1f\n", "next frame's send to hand-off", Median(fromNext),
                Percentile(fromNext, 99), fromNext.empty() ? NAN : *std::max_element(fromNext.begin(), fromNext.end()),
                fromNext.empty() ? NAN : *std::min_element(fromNext.begin(), fromNext.end()));
    std::printf("  (negative: the picture reached the host before the next frame was sent)\n");
    std::printf("driver CPU per picture: %.2f ms (%zu pictures in %.0f s; process CPU less the camera's and the "
                "number reader's threads)\n",
                picturesInWindow > 0 ? driverCpu * 1e3 / static_cast<double>(picturesInWindow) : NAN,
                picturesInWindow, seconds - std::min(1.0, seconds));
    // Without any measured picture the median is NaN, the comparison is false and the goal counts
    // as not met. For MJPEG only the median is judged.
    std::printf("goal of complete frames: median <= 8 ms%s: %s\n", mjpeg ? "" : ", 99th pct <= 20 ms",
                Median(all) <= 8.0 && (mjpeg || Percentile(all, 99) <= 20.0) ? "met" : "NOT met");
    std::printf("growth of the median, last against first: %+.1f ms\n", Median(last) - Median(first));
    std::printf("goal: median below one frame interval (%.1f ms) + one frame's decode-and-encode "
                "(%.1f ms, median CPU time over %zu frames of this stream on one thread; wall time %.1f ms) = %.1f ms: "
                "%s\n",
                intervalMs, decodeEncodeMs, loopCpuMs.size(), Median(loopMs), goalMs,
                Median(all) < goalMs ? "met" : "NOT met");
    std::printf("during the opening and the start:\n");
    PrintComplaints(openingComplaints);
    std::printf("during the recording:\n");
    // The list was emptied after the first second, so this holds what came since, including the
    // stop and the finish.
    PrintComplaints(host.TakeComplaints());
    return 0;
}

// ---------------------------------------------------------------------------
// 4. Time stamps through the driver

// A loopback link between the stamping camera and the driver: it passes every
// datagram on to each of its targets (one per channel, so that the channels
// see the very same stream), delayed by a random 0..maxDelayMs with the order
// kept. Held, it keeps what comes; let go, it sends the backlog at four times
// the pace it came in (a camera that resumes after a stall and bursts its
// backlog), then carries on.
class JitterLink {
public:
    // Throws when no port can be bound; main reports it and ends with 1. The camera has to be
    // pointed at Port(), not at the targets.
    JitterLink(std::vector<std::uint16_t> targets, int maxDelayMs)
        : targets_(std::move(targets)), maxDelayMs_(maxDelayMs) {
        in_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        out_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // 8 MiB, to take a burst while the thread is busy. The FORCE options may exceed the
        // system's limit but need a privilege; without it the plain option is used, which the
        // system caps.
        int size = 8 << 20;
        if (::setsockopt(in_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            (void)::setsockopt(in_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (::setsockopt(out_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
            (void)::setsockopt(out_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        sockaddr_in address{};
        // The port is left at 0, so the system picks a free one. getsockname then tells which, and
        // this must be known before anyone asks for Port().
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(in_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("the link cannot bind a port on 127.0.0.1");
        }
        socklen_t length = sizeof address;
        (void)::getsockname(in_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the sockets, the port and the flags it uses are all in place.
        thread_ = std::thread([this] { Run(); });
    }
    ~JitterLink() {
        // The thread sees the flag after at most about one poll of 1 ms. It is joined before the
        // sockets are closed, since it still uses both until then; datagrams not yet due are
        // dropped.
        stop_ = true;
        thread_.join();
        ::close(in_);
        ::close(out_);
    }
    // The running thread holds a pointer to this object, and the sockets must be closed only once.
    JitterLink(const JitterLink&) = delete;
    JitterLink& operator=(const JitterLink&) = delete;

    std::uint16_t Port() const { return port_; }  // the camera sends here
    // Only sets a flag; Run acts on the change in its next round and notes the time there.
    void Hold(bool on) { hold_ = on; }

private:
    struct Datagram {
        // When to send it. Each new due time is at least that of the datagram before, so the queue
        // is in order of time and looking at its front is enough.
        Clock::time_point due;
        std::vector<char> bytes;
    };

    void Run() {
        // A fixed seed gives the same sequence of delays in each run, which keeps runs comparable.
        std::mt19937 random(7);
        std::deque<Datagram> queue;
        std::vector<std::pair<Clock::time_point, std::vector<char>>> held;
        Clock::time_point holdStart{};
        Clock::time_point lastDue = Clock::now();
        std::vector<char> buffer(65536);
        bool holding = false;
        while (!stop_) {
            // Waits for at most 1 ms, so queued datagrams go out and a change of hold_ or stop_ is
            // noticed even when nothing arrives. Delays are kept to about this precision.
            pollfd fd{in_, POLLIN, 0};
            const bool readable = ::poll(&fd, 1, 1) > 0;
            const Clock::time_point now = Clock::now();
            // holding is the thread's own view of the flag. Comparing the two finds the moment of
            // change, which must be handled once: at the start the time is noted, at the end the
            // backlog is queued.
            if (hold_ && !holding) {
                holding = true;
                holdStart = now;
            } else if (!hold_ && holding) {
                holding = false;
                for (auto& [came, bytes] : held) {
                    // A datagram that came 2 s into the hold is due 0.5 s after the release, so a
                    // backlog of 5 s goes out in 1.25 s. Those that arrive meanwhile queue up
                    // behind it, as their due time is not set before the last one.
                    lastDue = std::max(lastDue, now + (came - holdStart) / 4);
                    queue.push_back({lastDue, std::move(bytes)});
                }
                held.clear();
            }
            if (readable) {
                const ssize_t n = ::recv(in_, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    std::vector<char> bytes(buffer.begin(), buffer.begin() + n);
                    if (holding) {
                        held.emplace_back(now, std::move(bytes));
                    } else {
                        // For 40 ms this draws whole microseconds from 0 to 40000; the added 1
                        // makes the upper end reachable. The test for 0 leaves out the draw and
                        // the delay.
                        const auto delay = std::chrono::microseconds(
                            maxDelayMs_ > 0 ? random() % (static_cast<unsigned>(maxDelayMs_) * 1000u + 1u) : 0);
                        // Keeps the order. If one datagram is due at 30 ms and the next arrives at
                        // 1 ms with a delay of 5, its 6 ms are raised to 30 and it leaves right
                        // after the first.
                        lastDue = std::max(lastDue, now + delay);
                        queue.push_back({lastDue, std::move(bytes)});
                    }
                }
            }
            while (!queue.empty() && queue.front().due <= Clock::now()) {
                // Each datagram goes to all targets before the next one is looked at, so the
                // channels get the same bytes in the same order at nearly the same time.
                for (std::uint16_t target : targets_) {
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(target);
                    (void)::sendto(out_, queue.front().bytes.data(), queue.front().bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                queue.pop_front();
            }
        }
    }

    std::vector<std::uint16_t> targets_;
    int maxDelayMs_;
    std::uint16_t port_ = 0;
    int in_ = -1;
    int out_ = -1;
    // Both flags are written by the main thread and read by the link's own thread.
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::thread thread_;
};

// One channel's pictures against the camera's capture times.
struct StampFigures {
    std::size_t pictures = 0, judged = 0, unreadable = 0, backwards = 0;
    // The offset between stamp and capture need not be zero, as the stream always takes some time
    // to arrive. What is judged is how steady it is, so the deviations are taken from this median.
    double c = NAN, cAfter = NAN;      // ms: median of stamp - capture before and after the event
    double p50 = NAN, p99 = NAN, max = NAN;  // ms: |stamp - capture - c| from judgeFrom on
    std::optional<std::size_t> settledFrames;  // frames from the first until 50 in a row are within 1 ms
    std::optional<std::size_t> reanchorFrames;  // frames after the event until 25 in a row are within 1 ms of cAfter
    double reanchorMs = NAN;                      // capture time from the event to the first of those
};

struct StampedFrame {
    int number;
    double captureS;  // capture time, seconds from the first picture's capture
    double errorMs;   // stamp - capture
};

// Turns one channel's frames, in order of arrival, into the printed figures. The offset c comes
// from the quiet stretch between judgeFromS and the event; the deviations from it cover all frames
// from judgeFromS on, those after the event included, so a jump there shows in p99 and max.
StampFigures FigureStamps(const std::vector<StampedFrame>& frames, std::size_t unreadable, std::size_t backwards,
                          double judgeFromS, std::optional<double> eventS, std::optional<int> firstNumberAfter) {
    StampFigures f;
    f.pictures = frames.size() + unreadable;
    f.unreadable = unreadable;
    f.backwards = backwards;
    // After a restart the frame number tells the two cameras apart, since the new one starts at a
    // known number. For a stall the same camera runs on, and only the capture time can decide.
    auto afterEvent = [&](const StampedFrame& s) {
        if (!eventS) return false;
        return firstNumberAfter ? s.number >= *firstNumberAfter : s.captureS >= *eventS;
    };
    std::vector<double> before, after, deviations;
    for (const StampedFrame& s : frames) {
        if (s.captureS >= judgeFromS && !afterEvent(s)) before.push_back(s.errorMs);
        // Leaves 8 s after the event for the stamps to settle. With an event at 20 s only frames
        // from 28 s on count, so the recording must last longer than that; otherwise the list is
        // empty and cAfter is NaN.
        if (eventS && s.captureS >= *eventS + 8.0) after.push_back(s.errorMs);
    }
    f.c = Median(before);
    f.cAfter = eventS ? Median(after) : f.c;
    for (const StampedFrame& s : frames) {
        if (s.captureS >= judgeFromS) deviations.push_back(std::fabs(s.errorMs - f.c));
    }
    f.judged = deviations.size();
    f.p50 = Percentile(deviations, 50);
    f.p99 = Percentile(deviations, 99);
    f.max = deviations.empty() ? NAN : *std::max_element(deviations.begin(), deviations.end());
    // Finds the first unbroken run of frames within 1 ms of c and returns how many frames after
    // `from` it begins. With from 500 and a run of 25 completed at index 536, the result is 537 -
    // 25 - 500 = 12. A NaN offset matches no frame, so the result is then empty.
    auto firstRun = [&](std::size_t from, double c, std::size_t run) -> std::optional<std::size_t> {
        std::size_t inRow = 0;
        for (std::size_t i = from; i < frames.size(); ++i) {
            inRow = std::fabs(frames[i].errorMs - c) <= 1.0 ? inRow + 1 : 0;
            if (inRow == run) return i + 1 - run - from;
        }
        return std::nullopt;
    };
    f.settledFrames = firstRun(0, f.c, 50);
    if (eventS) {
        std::size_t first = 0;
        while (first < frames.size() && !afterEvent(frames[first])) ++first;
        // Measured against the offset after the event, as the stamps may settle at another
        // constant than before. Only the length of the transition is of interest here.
        f.reanchorFrames = firstRun(first, f.cAfter, 25);
        // The time from the event to the capture of the first good frame. It includes the time in
        // which the camera was away, so after a restart it is not zero even if the first frame
        // fits.
        if (f.reanchorFrames) f.reanchorMs = (frames[first + *f.reanchorFrames].captureS - *eventS) * 1e3;
    }
    return f;
}

int RunStamps() {
    // Feeds one camera's stream to two channels through the link and compares their stamps with
    // the times at which the camera captured each frame. The frame number read out of the picture
    // joins the two. restart and stall add an event in the middle; the other scenarios only change
    // the stream or the link.
    const std::string scenario = Arg("scenario", "clean");
    const double seconds = ArgNumber("seconds", 32);
    const double judgeFrom = ArgNumber("judge-from", 15);
    const double eventAt = ArgNumber("event-at", 20);
    const double stallSeconds = ArgNumber("stall", 5);
    if (scenario != "clean" && scenario != "jitter" && scenario != "clock" && scenario != "restart" &&
        scenario != "stall" && scenario != "bframes" && scenario != "h265") {
        std::fprintf(stderr, "stamps: unknown scenario %s (clean|jitter|clock|restart|stall|bframes|h265)\n",
                     scenario.c_str());
        return 2;
    }
    av_log_set_level(AV_LOG_WARNING);
    const std::uint16_t arrivalPort = ReaderUdpPort();
    const std::uint16_t capturePort = ReaderUdpPort();
    // The link is there in all scenarios, with a delay of 0 where none is wanted, so the results
    // differ by the scenario and not by the path. It also doubles the stream for the two channels.
    JitterLink link({arrivalPort, capturePort}, scenario == "jitter" ? 40 : 0);

    bench::StampingCameraOptions options;
    options.port = link.Port();
    // A clock 200 ppm fast gains 0.2 ms per second, so 4 ms within 20 s. Stamps that followed it
    // unchecked would leave the 1 ms band used for settling after about 5 s.
    options.clockPpm = scenario == "clock" ? 200.0 : 0.0;
    options.bFrames = scenario == "bframes" ? 2 : 0;
    options.hevc = scenario == "h265";
    options.width = static_cast<int>(ArgNumber("width", options.width));
    options.height = static_cast<int>(ArgNumber("height", options.height));
    auto camera = std::make_unique<bench::StampingCamera>(options);
    std::unique_ptr<bench::StampingCamera> restarted;
    std::string error;
    if (!camera->Start(&error)) {
        std::fprintf(stderr, "stamps: %s\n", error.c_str());
        return 1;
    }

    Scratch scratch;
    bench::DriverHost host;
    auto reader = std::make_unique<NumberReader>();
    // Both channels share one reader; the packet id stored with each picture separates them again
    // below.
    host.SetPictureObserver([&](std::int32_t id, Clock::time_point at, std::int64_t stamp, const std::uint8_t* data,
                                std::int32_t size) { reader->Add(at, data, size, stamp, id); });
    if (!host.Open(VACQ_DRIVER_PATH)) return 1;
    // The figures are kept in a map ordered by id, so the arrival channel is printed first.
    constexpr std::int32_t kArrivalId = 600, kCaptureId = 601;
    const double rate = static_cast<double>(options.rateHz);
    const std::u16string path = bench::WriteConfiguration(
        scratch.File("stamps.xml"),
        {{.id = kArrivalId, .transport = 1, .port = arrivalPort, .sampleRate = rate, .timeStamps = 0},
         {.id = kCaptureId, .transport = 1, .port = capturePort, .sampleRate = rate, .timeStamps = 1}});
    auto& api = host.Api();
    if (!host.Call("InitHardware", api.InitHardware(path.c_str(), host.Buffer())) ||
        !host.Call("PrepareAcquisition", api.PrepareAcquisition(host.Buffer())) ||
        !host.Call("StartAcquisition", api.StartAcquisition(host.Buffer()))) {
        return 1;
    }
    const std::string loadBefore = bench::LoadAverage();
    // The event and the end of the recording are both set from this point with sleep_until, so the
    // time spent on the event does not lengthen the recording.
    const Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> event;
    std::optional<int> firstNumberAfter;
    if (scenario == "restart" || scenario == "stall") {
        std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(Seconds(eventAt)));
        if (scenario == "restart") {
            // The camera stops and comes back a second later: a new encoder,
            // its stream time from 0 again, its numbers following on.
            camera->Stop();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The new numbers begin 25 past the slots of the first camera: after 500 of them at
            // 525. No number occurs twice, and the gap stays recognisable because its slots hold
            // no time.
            options.firstNumber = static_cast<int>(camera->CaptureTimes().size()) + 25;
            firstNumberAfter = options.firstNumber;
            restarted = std::make_unique<bench::StampingCamera>(options);
            // Taken when the new camera is about to start, so the second in which there was none
            // belongs to the time before the event.
            event = Clock::now();
            if (!restarted->Start(&error)) {
                std::fprintf(stderr, "stamps: restart: %s\n", error.c_str());
                return 1;
            }
        } else {
            // The event is the start of the stall, not its end. What the camera sends from now on
            // waits in the link while the camera goes on capturing.
            event = Clock::now();
            link.Hold(true);
            std::this_thread::sleep_for(Seconds(stallSeconds));
            link.Hold(false);
        }
    }
    std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(Seconds(seconds)));
    const std::string loadAfter = bench::LoadAverage();
    (void)host.Call("StopAcquisition", api.StopAcquisition(host.Buffer()));
    (void)host.Call("FinishAcquisition", api.FinishAcquisition(host.Buffer()));
    host.Close();
    // The cameras stop before their capture and send times are read, and the reader finishes
    // before its results are, so no thread writes to them any more.
    camera->Stop();
    if (restarted) restarted->Stop();
    reader->Finish();
    host.SetPictureObserver({});

    // Per frame number: the camera's times, those of the restarted camera where it has one.
    auto withRestarted = [&](std::vector<Clock::time_point> times,
                             std::vector<Clock::time_point> (bench::StampingCamera::*of)()) {
        // Both cameras use the same numbering, so their lists can be laid over each other. The
        // pointer to a member function lets one piece of code merge the capture times and the send
        // times alike.
        if (!restarted) return times;
        const auto more = ((*restarted).*of)();
        if (more.size() > times.size()) times.resize(more.size());
        for (std::size_t i = 0; i < more.size(); ++i) {
            // The restarted camera's list has empty slots for numbers that are not its own;
            // copying those would wipe out the times of the first camera.
            if (more[i] != Clock::time_point{}) times[i] = more[i];
        }
        return times;
    };
    const std::vector<Clock::time_point> captures =
        withRestarted(camera->CaptureTimes(), &bench::StampingCamera::CaptureTimes);
    const auto& results = reader->Results();
    // The earliest capture among the pictures that arrived, the zero of all capture seconds. The
    // minimum is needed because arrivals of two channels are mixed and the first in the list need
    // not be the first captured.
    std::optional<Clock::time_point> origin;
    for (const ReadPicture& r : results) {
        if (r.number >= 0 && static_cast<std::size_t>(r.number) < captures.size() &&
            captures[r.number] != Clock::time_point{}) {
            origin = origin ? std::min(*origin, captures[r.number]) : captures[r.number];
        }
    }
    if (!origin) {
        std::fprintf(stderr, "stamps: no picture with a readable frame number arrived\n");
        return 1;
    }
    // Puts the event on the same scale as the frames' capture seconds; empty in scenarios without
    // one, which makes the columns about it print a dash.
    const std::optional<double> eventS =
        event ? std::optional<double>(Seconds(*event - *origin).count()) : std::nullopt;
    std::map<std::int32_t, StampFigures> figures;
    // --dump=FILE: one row per picture (channel, frame number, capture s, stamp - capture ms,
    // send - capture ms).
    const std::string dumpPath = Arg("dump", "");
    // A null pointer, from no --dump or a file that cannot be opened, simply leaves out the rows.
    std::FILE* dump = dumpPath.empty() ? nullptr : std::fopen(dumpPath.c_str(), "w");
    if (dump != nullptr) std::fprintf(dump, "timeStamps,number,capture_s,error_ms,send_ms\n");
    const std::vector<Clock::time_point> sends = withRestarted(camera->SendTimes(), &bench::StampingCamera::SendTimes);
    // The camera's own time from capture to sending of frame n, in ms; NaN where it has none.
    auto sendDelayMs = [&](std::size_t n) {
        // Checks both lists for their length and for an empty slot, as a frame may have been
        // captured but not sent when the camera stopped.
        return n < sends.size() && n < captures.size() && sends[n] != Clock::time_point{} &&
                       captures[n] != Clock::time_point{}
                   ? std::chrono::duration<double, std::milli>(sends[n] - captures[n]).count()
                   : NAN;
    };
    for (const std::int32_t id : {kArrivalId, kCaptureId}) {
        std::vector<StampedFrame> frames;
        std::size_t unreadable = 0, backwards = 0;
        // The smallest possible value, so the first picture cannot count as going backwards.
        std::int64_t lastStamp = INT64_MIN;
        for (const ReadPicture& r : results) {
            if (r.packetId != id) continue;
            // Comes before the frame number is looked at: the order of the stamps can be judged
            // for unreadable pictures too. Equal stamps are not counted.
            if (r.stamp < lastStamp) ++backwards;
            lastStamp = r.stamp;
            if (r.number < 0 || static_cast<std::size_t>(r.number) >= captures.size() ||
                captures[r.number] == Clock::time_point{}) {
                ++unreadable;
                continue;
            }
            // Both on CLOCK_MONOTONIC: the driver's stamps in 100 ns ticks.
            const double captureMs =
                std::chrono::duration<double, std::milli>(captures[r.number].time_since_epoch()).count();
            // Ticks of 100 ns divided by 10000 give milliseconds: 12345678 ticks are 1234.5678 ms.
            // The capture time is on the same clock, so the difference is the offset itself.
            frames.push_back({r.number, Seconds(captures[r.number] - *origin).count(),
                              static_cast<double>(r.stamp) / 1e4 - captureMs});
            if (dump != nullptr) {
                std::fprintf(dump, "%d,%d,%.6f,%.4f,%.4f\n", id == kArrivalId ? 0 : 1, frames.back().number,
                             frames.back().captureS, frames.back().errorMs,
                             sendDelayMs(static_cast<std::size_t>(frames.back().number)));
            }
        }
        // Judged separately for each channel, though both saw the same stream, so a difference
        // between the two rows comes from the kind of stamp.
        figures[id] = FigureStamps(frames, unreadable, backwards, judgeFrom, eventS, firstNumberAfter);
    }
    if (dump != nullptr) std::fclose(dump);

    const char* what = scenario == "clean"    ? "clean loopback"
                       : scenario == "jitter" ? "0-40 ms of delay per datagram, order kept"
                       : scenario == "clock"  ? "camera clock 200 ppm fast (stream clock only, no sender reports)"
                       : scenario == "bframes" ? "H.264 High with 2 B-frames, clean loopback"
                       : scenario == "h265"    ? "H.265 (x265, 3 B-frames), clean loopback"
                       : scenario == "restart"
                           ? "camera restarted (1 s away, stream time from 0 again)"
                           : "5 s stall, the backlog then sent at 4x its pace";
    std::printf("scenario %s: %s; %s %dx%d at %d Hz, MPEG-TS over UDP; %.0f s recorded, judged from %.0f s "
                "after the first capture%s; load average before %s, after %s\n",
                scenario.c_str(), what, options.hevc ? "H.265" : "H.264", options.width, options.height,
                options.rateHz, seconds, judgeFrom,
                eventS ? (", event at " + std::to_string(static_cast<int>(*eventS + 0.5)) + " s").c_str() : "",
                loadBefore.c_str(), loadAfter.c_str());
    std::printf("%-8s %-10s %4s %9s %7s %7s %8s %8s %9s %10s %10s %8s %5s\n", "scenario", "timeStamps", "", "c ms",
                "p50", "p99", "max", "settled", "c after", "re-anchor", "re-anchor", "pictures", "back");
    std::printf("%-8s %-10s %4s %9s %7s %7s %8s %8s %9s %10s %10s %8s %5s\n", "", "", "", "", "ms", "ms", "ms",
                "frames", "ms", "frames", "ms", "", "");
    for (const auto& [id, f] : figures) {
        // Tells two cases apart: a dash where the scenario has no such figure, and "never" where
        // there is one but the stamps did not get there during the recording.
        auto optional = [](const std::optional<std::size_t>& v, bool applies) {
            return !applies ? std::string("-") : v ? std::to_string(*v) : std::string("never");
        };
        char reanchorMs[32] = "-";
        if (eventS && !std::isnan(f.reanchorMs)) std::snprintf(reanchorMs, sizeof reanchorMs, "%.0f", f.reanchorMs);
        if (eventS && std::isnan(f.reanchorMs)) std::snprintf(reanchorMs, sizeof reanchorMs, "never");
        char cAfter[32] = "-";
        if (eventS) std::snprintf(cAfter, sizeof cAfter, "%.2f", f.cAfter);
        std::printf("%-8s %-10s %4s %9.2f %7.2f %7.2f %8.2f %8s %9s %10s %10s %8zu %5zu\n", scenario.c_str(),
                    id == kArrivalId ? "0 arrival" : "1 capture", "", f.c, f.p50, f.p99, f.max,
                    optional(f.settledFrames, true).c_str(), cAfter, optional(f.reanchorFrames, bool(eventS)).c_str(),
                    reanchorMs, f.pictures, f.backwards);
        if (f.unreadable > 0) std::printf("  (%zu pictures with an unreadable frame number)\n", f.unreadable);
    }
    // No stamp made from arrivals can be truer than the camera's own time from
    // capture to sending is steady: where the least of it moves, the least
    // delay the model rests on moves with it.
    {
        // Seconds 16 to 18 make bucket 8, as 17.3 / 2 rounds down to 8. The camera's own smallest
        // delay is kept for each.
        std::map<int, double> leastPerTwoSeconds;
        std::vector<double> sendDelays;
        for (std::size_t n = 0; n < captures.size(); ++n) {
            const double ms = sendDelayMs(n);
            if (std::isnan(ms)) continue;
            const int bucket = static_cast<int>(std::floor(Seconds(captures[n] - *origin).count() / 2.0));
            // A bucket counts only if it begins at judgeFrom or later. With 15 s, bucket 7 from 14
            // to 16 s is left out and the first one used starts at 16 s.
            if (bucket * 2.0 < judgeFrom) continue;
            sendDelays.push_back(ms);
            // emplace leaves an existing entry alone and returns it, so the first delay of a
            // bucket is stored and later ones can only lower it.
            auto [it, added] = leastPerTwoSeconds.emplace(bucket, ms);
            if (!added) it->second = std::min(it->second, ms);
        }
        if (!sendDelays.empty()) {
            double highest = -INFINITY;
            for (const auto& [bucket, ms] : leastPerTwoSeconds) highest = std::max(highest, ms);
            // The smallest delay of all is also the smallest of the buckets' least values, so this
            // and highest span how far the camera's own floor moved.
            std::printf("camera's own delay from capture to sending, from %.0f s on: median %.2f ms, p99 %.2f ms; "
                        "its least per 2 s between %.2f and %.2f ms\n",
                        judgeFrom, Median(sendDelays), Percentile(sendDelays, 99),
                        *std::min_element(sendDelays.begin(), sendDelays.end()), highest);
        }
    }
    std::printf("the model's own account:\n");
    for (const std::string& line : host.TakeStampTraces()) std::printf("  %s\n", line.c_str());
    const auto complaints = host.TakeComplaints();
    PrintComplaints(complaints);
    return 0;
}

// ---------------------------------------------------------------------------
// What one live-encoding ffmpeg camera costs.

int RunCameraCost() {
    // Helps to judge how much of the machine live cameras would take, in place of the replayed
    // file used by the `many` mode.
    const double seconds = ArgNumber("seconds", 5);
    peers::CameraOptions options;
    options.kind = peers::CameraKind::H264UdpTs;
    options.width = 1280;
    options.height = 720;
    options.rateHz = 25;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera camera(options);
    camera.Start();
    // Leaves the start of ffmpeg and the opening of its encoder out of the measurement.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = bench::ProcessCpuSeconds(camera.Pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(Seconds(seconds));
    // Both readings are totals since the process started, so the difference covers the measured
    // stretch. 0.4 s of CPU in 5 s prints as 8% of a core.
    const double cpu = bench::ProcessCpuSeconds(camera.Pid()) - before;
    const double wall = Seconds(Clock::now() - from).count();
    std::printf("one live ffmpeg camera (testsrc2 1280x720 at 25 Hz, x264 ultrafast, as the test peers run it): "
                "%.0f%% of a core (load average %s)\n",
                cpu / wall * 100, bench::LoadAverage().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_ipcamera init|many|latency|camera-cost|stamps [--name=value ...]\n");
        return 2;
    }
    // Starts after the mode. "--seconds=5" gives the name "seconds" and the value "5"; only the
    // first = splits, so a value may contain another. Words without -- are passed over, and a
    // repeated option keeps its last value.
    for (int i = 2; i < argc; ++i) {
        std::string text = argv[i];
        if (!text.starts_with("--")) continue;
        const auto equals = text.find('=');
        g_args[text.substr(2, equals == std::string::npos ? std::string::npos : equals - 2)] =
            equals == std::string::npos ? "yes" : text.substr(equals + 1);
    }
    const std::string mode = argv[1];
    // Peers, the link and the number parsing report their failures by exceptions. Caught here, the
    // objects of the mode are destroyed in order, so child processes and scratch files are cleaned
    // up. Exit code 2 stands for wrong usage, 1 for a failed run.
    try {
        if (mode == "init") return RunInit();
        if (mode == "many") return RunMany();
        if (mode == "latency") return RunLatency();
        if (mode == "camera-cost") return RunCameraCost();
        if (mode == "stamps") return RunStamps();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
