// vacq-extender-sim: the video extender device simulator as a program, for
// the demo and for trying the driver by hand. It listens on 127.0.0.1 only.
//
//   vacq-extender-sim [--description-port P] [--command-port P] [--stream PORT]...
//                     [--rate HZ] [--never-answer] [--seconds N]
//
// It prints one line per datagram it receives and, at the end (SIGINT,
// SIGTERM or after N seconds), the order in which they came.

#include <signal.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "extender_simulator.h"

namespace {

constexpr const char* kUsage =
    "usage: vacq-extender-sim [--description-port P] [--command-port P] [--stream PORT]...\n"
    "                         [--rate HZ] [--never-answer] [--seconds N]\n"
    "A video extender device on 127.0.0.1: takes the description and job documents, answers\n"
    "status requests and streams H.264 over UDP to 127.0.0.1:PORT for each --stream.\n"
    "Ports of 0 (the default) are chosen free and printed.\n";

// The whole text must be one decimal number: from_chars takes neither leading blanks nor a plus
// sign, and the end check turns down "80x". An empty text or a number too big for long fails as
// well. On failure *value is left untouched.
bool ParseNumber(std::string_view text, long low, long high, long* value) {
    long parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

double SecondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double>(at - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    peers::ExtenderSimulatorOptions options;
    std::vector<std::uint16_t> streams;
    long rate = 25;
    long seconds = 0;  // 0: until a signal
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Words are handled from left to right, so a bad option before --help still ends with
        // status 2.
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (word == "--never-answer") {
            options.unansweredStatusRequests = peers::ExtenderSimulator::kNeverAnswer;
            continue;
        }
        long value = 0;
        const bool port = word == "--description-port" || word == "--command-port" || word == "--stream";
        const bool known = port || word == "--rate" || word == "--seconds";
        // Ports run from 0 to 65535, but --stream starts at 1, since 0 names no port to send to;
        // the rate and the seconds run from 1 to 86400. The i + 1 test precedes the parse, so a
        // last option without its number is reported and not read.
        if (!known || i + 1 >= argc ||
            !ParseNumber(argv[i + 1], port ? (word == "--stream" ? 1 : 0) : 1, port ? 65535 : 86400, &value)) {
            std::fprintf(stderr, "vacq-extender-sim: %s %s\n%s", argv[i],
                         !known ? "is unknown" : "needs a number in range", kUsage);
            return 2;
        }
        // Steps over the number just parsed; the next round would otherwise take it for an unknown
        // option.
        ++i;
        if (word == "--description-port") options.descriptionPort = static_cast<std::uint16_t>(value);
        else if (word == "--command-port") options.commandPort = static_cast<std::uint16_t>(value);
        else if (word == "--stream") streams.push_back(static_cast<std::uint16_t>(value));
        else if (word == "--rate") rate = value;
        else seconds = value;
    }

    // The signals are taken by sigtimedwait below, before any thread starts.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    // Threads inherit this mask. Unblocked, either signal would end the process by its default
    // action, without the summary below.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    try {
        const auto start = std::chrono::steady_clock::now();
        peers::ExtenderSimulator device(options);
        device.Start();
        // Comes after Start, which replaces a port of 0 by the one it picked.
        std::printf("device on 127.0.0.1: description port %u, command port %u\n", device.DescriptionPort(),
                    device.CommandPort());
        for (const std::uint16_t stream : streams) {
            device.StartStream(stream, static_cast<int>(rate));
            std::printf("streaming H.264 at %ld fps to udp://127.0.0.1:%u\n", rate, stream);
        }
        // Output to a pipe or file is buffered, so a waiting script would not see the ports yet
        // without this.
        std::fflush(stdout);

        std::size_t shown = 0;
        for (;;) {
            const timespec step{0, 200'000'000};
            // Doubles as the loop's timer: -1 after 200 ms without a signal, else the signal's
            // number. A signal that comes during the printing stays pending for the next round.
            const int signal = sigtimedwait(&ending, nullptr, &step);
            // Read after the wait and printed before the break, so what was recorded before the
            // signal is still shown. The index shown relies on nobody clearing the device's list.
            const auto received = device.Received();
            for (; shown < received.size(); ++shown) {
                const peers::DeviceDatagram& datagram = received[shown];
                const bool description = datagram.port == peers::DevicePort::Description;
                // The temporary job string lives until printf returns, so its c_str() stays valid.
                std::printf("%7.2f s  %s (%zu bytes)\n", SecondsSince(start, datagram.at),
                            description ? "description document"
                                        : ("job \"" + datagram.job + "\"").c_str(),
                            datagram.text.size());
            }
            std::fflush(stdout);
            if (signal > 0) break;
            // Tested once per step, so the end can come some 200 ms late.
            if (seconds > 0 && SecondsSince(start, std::chrono::steady_clock::now()) >= static_cast<double>(seconds)) {
                break;
            }
        }
        std::string sequence;
        // A fresh reading: it can hold a datagram that came after the last printed line.
        for (const std::string& step : device.Sequence()) sequence += (sequence.empty() ? "" : ", ") + step;
        std::printf("received in this order: %s\n", sequence.empty() ? "nothing" : sequence.c_str());
        device.StopStreams();
        device.Stop();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vacq-extender-sim: %s\n", failure.what());
        return 1;
    }
    return 0;
}
