#pragma once

// The command line of vacq: global options, one command and its arguments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/live_address.h"

namespace vacq {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // an entry point or a file operation failed
inline constexpr int kExitUsage = 2;    // the arguments are wrong
// record: the acquisition ran, but an active channel wrote nothing (or the
// configuration has no active channel).
inline constexpr int kExitIncomplete = 3;
// Ctrl-C (or SIGTERM) while an entry point waited: vacq ended without waiting
// for it (128 + SIGINT, as a shell reports a program that Ctrl-C ended).
inline constexpr int kExitInterrupted = 130;

inline constexpr std::int64_t kMaxStreams = 64;  // add-extender --streams

struct Options {
    std::string command;              // empty: none given
    std::vector<std::string> arguments;
    bool help = false;

    std::optional<std::string> driverPath;
    std::optional<std::string> tracePath;
    std::optional<std::int64_t> dataSizeLimit;
    std::optional<std::string> virtualCamerasPath;  // virtual camera file for the driver

    bool example = false;                  // new
    std::optional<std::string> name;       // add-ipcamera, add-extender
    bool motion = false;                   // add-ipcamera, add-extender
    std::optional<std::int64_t> gopSize;   // add-ipcamera, add-extender
    bool autoRate = false;                 // add-ipcamera
    std::optional<std::uint16_t> transport;  // add-ipcamera: 0 TCP, 1 UDP
    bool jpegAsSent = false;               // add-ipcamera
    std::optional<std::int64_t> quality;   // add-ipcamera: JPEG quality of the pictures, IJG 1-100
    bool arrivalStamps = false;            // add-ipcamera, add-extender, detect
    std::optional<std::int64_t> streams;          // add-extender
    std::optional<std::int64_t> descriptionPort;  // add-extender
    std::optional<std::int64_t> commandPort;      // add-extender
    std::optional<std::int64_t> firstStreamPort;  // add-extender
    std::optional<std::int64_t> seconds;   // record
    std::optional<std::string> outDir;     // record, export
    bool report = false;                   // record
    std::optional<std::int64_t> queueLimitBytes;  // record
    std::optional<LiveAddress> live;       // record, live
};

// Parses argv. On a usage error returns false with the reason in error.
// Checks that the command exists and that each option belongs to it; the
// number of arguments is checked by the command.
[[nodiscard]] bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The general help, and the help of one command (empty when there is none).
std::string GeneralHelp();
std::string CommandHelp(const std::string& command);

}  // namespace vacq
