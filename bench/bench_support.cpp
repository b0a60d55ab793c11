/*
 * Gives the sink benchmarks a host whose data callback only counts hand-offs and bytes, plus
 * helpers that build a channel, open an input and split the arguments. The callback and the
 * benchmarks meet in function-local statics, so a benchmark installs the host first and reads
 * Counters() afterwards. When a folder is set, the count of earlier hand-offs also becomes the
 * file name.
 */
#include "bench/bench_support.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "driver/driver_state.h"
#include "resources/substitute_picture.h"

namespace bench {
namespace {

std::string& SaveFolder() {
    static std::string folder;
    return folder;
}

std::int32_t OnData(std::int32_t, std::int32_t, std::int64_t*, std::int32_t* size, void* data) {
    // fetch_add returns the count before this hand-off, so the first one is written as /00000.jpg.
    const std::int64_t index = Counters().handOffs.fetch_add(1, std::memory_order_relaxed);
    Counters().bytes.fetch_add(size != nullptr ? *size : 0, std::memory_order_relaxed);
    if (!SaveFolder().empty() && size != nullptr && data != nullptr) {
        char name[32];
        std::snprintf(name, sizeof name, "/%05lld.jpg", static_cast<long long>(index));
        std::ofstream(SaveFolder() + name, std::ios::binary)
            .write(static_cast<const char*>(data), *size);
    }
    return 0;
}

std::int32_t OnMessage(std::int32_t, std::int64_t, std::int32_t, const char16_t*) { return 0; }

}  // namespace

HostCounters& Counters() {
    static HostCounters counters;
    return counters;
}

void InstallCountingHost() {
    driver::SetHostCallbacks(&OnData, &OnMessage, nullptr, 0);
    av_log_set_level(AV_LOG_ERROR);
}

void SaveHandOffsTo(const std::string& folder) {
    SaveFolder() = folder;
    // Restarts the numbering at 0; the byte total is left running.
    Counters().handOffs.store(0);
}

std::unique_ptr<CQuorPacket> MakeChannel(std::int32_t maxDataSize) {
    auto channel = std::make_unique<CQuorPacket>();
    channel->SetName("Bench");
    (void)channel->SetDataFormatDynamic(DT_PICTURE_DYNAMIC, SubstitutePicture, maxDataSize,
                                        SubstitutePictureSize);
    return channel;
}

InputPtr OpenInput(const std::string& path, int* videoStream) {
    *videoStream = -1;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    // From here the context has an owner, so the early returns below close it.
    InputPtr input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
    *videoStream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (*videoStream < 0) return nullptr;
    return input;
}

std::vector<std::string> TakeInputs(int* argc, char** argv) {
    std::vector<std::string> inputs;
    // argv[0] stays where it is. kept never overtakes i, so the list is compacted in place: {prog,
    // --input=a, -x} becomes {prog, -x} with a count of 2.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--input=", 8) == 0) {
            inputs.emplace_back(argv[i] + 8);
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return inputs;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace bench
