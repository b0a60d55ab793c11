#pragma once

// What the sink benchmarks share: a host that counts hand-offs, a channel
// node, an opened input file, and the --input= arguments.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorapi/quorapi.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace bench {

// Counts the driver's data hand-offs; installed by InstallCountingHost.
struct HostCounters {
    std::atomic<std::int64_t> handOffs{0};
    std::atomic<std::int64_t> bytes{0};
};
HostCounters& Counters();
void InstallCountingHost();
// From now on every hand-off is also written to FOLDER/NNNNN.jpg, numbered
// from 0 in the order of delivery; an empty folder stops the writing.
void SaveHandOffsTo(const std::string& folder);

// A channel as the host library holds it, granted maxDataSize bytes.
std::unique_ptr<CQuorPacket> MakeChannel(std::int32_t maxDataSize);

struct InputFree {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputFree>;

// Opens the file and finds its video track; null and -1 on failure.
InputPtr OpenInput(const std::string& path, int* videoStream);

// Removes the --input=PATH arguments from argv and returns the paths.
std::vector<std::string> TakeInputs(int* argc, char** argv);

// The file name without its folder.
std::string BaseName(const std::string& path);

}  // namespace bench
