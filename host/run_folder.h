#pragma once

// Reads back what `vacq record` left in its output folder: per channel the
// rows of index.csv, the key=value lines of summary.txt and the rows of
// events.csv (each absent in recordings made before it was written: then
// what is missing is unknown).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vacq {

struct RunEntry {
    std::int64_t timeStamp = 0;
    std::uint64_t size = 0;
    std::int32_t frameCount = 0;
    std::string file;  // name inside the channel folder
    // Host ticks when the data callback brought it; 0 in recordings made
    // before the column was written.
    std::int64_t arrival = 0;
};

// One row of events.csv: "lost", "back", "end" (not back by the end of the
// acquisition) or "reanchor".
struct RunEvent {
    std::int64_t timeStamp = 0;
    std::string event;
    std::string detail;
};

// A channel's frame rate and where it comes from.
struct RunRate {
    double hz = 0.0;      // 0: unknown
    std::string source;   // "measured by the driver", "the stream's", ...
    std::string note;     // a rate that was passed over, and why; empty: none
};

struct RunChannel {
    std::string folder;   // path of the channel folder
    std::string dirName;  // <packetId>_<name>
    std::int32_t packetId = 0;
    std::string name;
    bool motion = false;
    std::map<std::string, std::string> summary;
    std::vector<RunEntry> entries;
    std::vector<RunEvent> events;

    std::string Text(const std::string& key, const std::string& otherwise = std::string()) const;
    double Number(const std::string& key, double otherwise = 0.0) const;
    // Ticks per second of the time stamps (10 000 000 when not recorded).
    double TicksPerSecond() const;
    // The codec's extra data of a motion channel.
    std::vector<std::uint8_t> ExtraData() const;
    // The frame rate of the camera: the stream's own or the one the driver
    // measured (the channel's configured rate where the driver named no
    // rate of the stream), each only where it agrees with the stamps;
    // otherwise the stamps' own.
    RunRate Rate() const;
    // FFmpeg's name of the codec of a motion channel's groups ("h264",
    // "hevc", "mpeg4", "mjpeg"): the one the driver announced, else the one
    // its first group's bytes show; empty when neither tells.
    std::string GroupCodec() const;
};

// The rate the stamps show: 1 / the median interval between pictures (at
// least 4 intervals), or the median of frames / interval over groups (at
// least one); 0 without enough.
double StampsRateHz(const std::vector<RunEntry>& entries, bool motion, double ticksPerSecond);

// The channels of a recording, by packet id. False with the reason when the
// folder holds no recording.
[[nodiscard]] bool ReadRunFolder(const std::string& dir, std::vector<RunChannel>* channels, std::string* error);

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* bytes);

// The frames of a gop_*.bin file; false when its layout is broken.
bool SplitGroup(const std::string& bytes, std::vector<std::string>* frames);

}  // namespace vacq
