#pragma once

// Reads back what `vacq record` left in its output folder: per channel the
// rows of index.csv and the key=value lines of summary.txt (absent in
// recordings made before it was written: then only the rows are known).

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
};

struct RunChannel {
    std::string folder;   // path of the channel folder
    std::string dirName;  // <packetId>_<name>
    std::int32_t packetId = 0;
    std::string name;
    bool motion = false;
    std::map<std::string, std::string> summary;
    std::vector<RunEntry> entries;

    std::string Text(const std::string& key, const std::string& otherwise = std::string()) const;
    double Number(const std::string& key, double otherwise = 0.0) const;
    // Ticks per second of the time stamps (10 000 000 when not recorded).
    double TicksPerSecond() const;
    // The codec's extra data of a motion channel.
    std::vector<std::uint8_t> ExtraData() const;
};

// The channels of a recording, by packet id. False with the reason when the
// folder holds no recording.
[[nodiscard]] bool ReadRunFolder(const std::string& dir, std::vector<RunChannel>* channels, std::string* error);

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* bytes);

// The frames of a gop_*.bin file; false when its layout is broken.
bool SplitGroup(const std::string& bytes, std::vector<std::string>* frames);

}  // namespace vacq
