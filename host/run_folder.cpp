#include "host/run_folder.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vacq {
namespace {

constexpr double kDefaultTicksPerSecond = 1e7;

std::vector<std::string> SplitCells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream stream(line);
    while (std::getline(stream, cell, ',')) cells.push_back(cell);
    return cells;
}

template <typename T>
bool ParseNumber(const std::string& text, T* value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string NumberedFile(bool motion, std::size_t number) {
    char name[32];
    std::snprintf(name, sizeof name, motion ? "gop_%06zu.bin" : "%06zu.jpg", number);
    return name;
}

}  // namespace

std::string RunChannel::Text(const std::string& key, const std::string& otherwise) const {
    const auto found = summary.find(key);
    return found == summary.end() ? otherwise : found->second;
}

double RunChannel::Number(const std::string& key, double otherwise) const {
    const auto found = summary.find(key);
    if (found == summary.end() || found->second.empty()) return otherwise;
    char* end = nullptr;
    const double value = std::strtod(found->second.c_str(), &end);
    return end != nullptr && *end == '\0' ? value : otherwise;
}

double RunChannel::TicksPerSecond() const {
    const double ticks = Number("ticks_per_second", kDefaultTicksPerSecond);
    return ticks > 0 ? ticks : kDefaultTicksPerSecond;
}

std::vector<std::uint8_t> RunChannel::ExtraData() const {
    const std::string hex = Text("extra_data");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16).ec != std::errc()) return {};
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

bool SplitGroup(const std::string& bytes, std::vector<std::string>* frames) {
    auto read32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        return value;
    };
    if (bytes.size() < 4) return false;
    const std::uint32_t count = read32(0);
    std::size_t at = 4;
    frames->clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 4) return false;
        const std::uint32_t size = read32(at);
        at += 4;
        if (bytes.size() - at < size) return false;
        frames->push_back(bytes.substr(at, size));
        at += size;
    }
    return at == bytes.size();
}

bool ReadRunFolder(const std::string& dir, std::vector<RunChannel>* channels, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code code;
    if (!fs::is_directory(dir, code)) {
        *error = "\"" + dir + "\" is not a folder";
        return false;
    }
    channels->clear();
    for (const auto& entry : fs::directory_iterator(dir, code)) {
        if (!entry.is_directory(code) || entry.is_symlink(code)) continue;
        const fs::path index = entry.path() / "index.csv";
        std::ifstream file(index);
        if (!file) continue;
        RunChannel channel;
        channel.folder = entry.path().string();
        channel.dirName = entry.path().filename().string();
        const std::size_t underscore = channel.dirName.find('_');
        if (underscore == std::string::npos ||
            !ParseNumber(channel.dirName.substr(0, underscore), &channel.packetId)) {
            continue;
        }
        channel.name = channel.dirName.substr(underscore + 1);
        std::string line;
        std::getline(file, line);  // the header
        bool motionRows = false;
        while (std::getline(file, line)) {
            const std::vector<std::string> cells = SplitCells(line);
            RunEntry row;
            if (cells.size() < 4 || !ParseNumber(cells[1], &row.timeStamp) || !ParseNumber(cells[2], &row.size) ||
                !ParseNumber(cells[3], &row.frameCount)) {
                continue;
            }
            if (cells.size() >= 5) row.file = cells[4];
            motionRows = motionRows || row.file.rfind("gop_", 0) == 0;
            channel.entries.push_back(row);
        }
        std::ifstream summary(entry.path() / "summary.txt");
        while (std::getline(summary, line)) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) channel.summary[line.substr(0, equals)] = line.substr(equals + 1);
        }
        if (channel.summary.count("name")) channel.name = channel.summary["name"];
        if (channel.summary.count("kind")) {
            channel.motion = channel.summary["kind"] == "motion";
        } else {
            channel.motion = motionRows || fs::exists(entry.path() / "gop_000001.bin", code);
        }
        // Rows of recordings without the file column follow the numbers.
        for (std::size_t i = 0; i < channel.entries.size(); ++i) {
            if (channel.entries[i].file.empty()) channel.entries[i].file = NumberedFile(channel.motion, i + 1);
        }
        channels->push_back(std::move(channel));
    }
    std::sort(channels->begin(), channels->end(),
              [](const RunChannel& a, const RunChannel& b) { return a.packetId < b.packetId; });
    if (channels->empty()) {
        *error = "\"" + dir + "\" holds no recorded channel (no <packet id>_<name>/index.csv)";
        return false;
    }
    return true;
}

}  // namespace vacq
