/*
 * Turns a recording's folder into RunChannel objects and derives from them a channel's frame rate
 * and codec. ReadRunFolder comes first: it fills the entries, events, summary and motion flag,
 * which the const member functions then read without changing them. Summary values stay text until
 * Text or Number looks them up, so a missing key becomes a default instead of an error. Rate
 * weighs the summary's rates against the one StampsRateHz computes from the entries. GroupCodec
 * opens the first group's file, through ReadWholeFile and SplitGroup, only when the summary's
 * codec code does not settle the matter.
 */
#include "host/run_folder.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vacq {
namespace {

constexpr double kDefaultTicksPerSecond = 1e7;
// A rate agrees with the stamps when it lies within this share of theirs.
constexpr double kRateAgreement = 0.25;
// Intervals the stamps' rate needs: a group holds many frames, a picture one.
constexpr std::size_t kMinPictureIntervals = 4;
constexpr std::size_t kMinGroupIntervals = 1;
// Rates outside these are no camera's.
constexpr double kLowestRateHz = 0.01;
constexpr double kHighestRateHz = 1000.0;
// Bytes of the first group that the codec is told from.
constexpr std::size_t kProbeBytes = 1 << 20;

// Plain split without quoting. An empty last cell is not produced: "a,b," gives two cells, so
// callers check the count before they index.
std::vector<std::string> SplitCells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream stream(line);
    while (std::getline(stream, cell, ',')) cells.push_back(cell);
    return cells;
}

template <typename T>
bool ParseNumber(const std::string& text, T* value) {
    // The whole text must be the number: a leading space or a trailing carriage return fails. On
    // "12x" the result is false although *value already holds 12, so a caller that goes on after a
    // failure must reset it.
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
    // An empty value counts as missing, since strtod would stop at once at the terminator and pass
    // it off as 0.
    if (found == summary.end() || found->second.empty()) return otherwise;
    char* end = nullptr;
    const double value = std::strtod(found->second.c_str(), &end);
    // Text left over after the number rejects the value: "25 fps" gives otherwise, not 25.
    return end != nullptr && *end == '\0' ? value : otherwise;
}

double RunChannel::TicksPerSecond() const {
    const double ticks = Number("ticks_per_second", kDefaultTicksPerSecond);
    // The result is used as a divisor in StampsRateHz, so zero and negative values fall back to
    // the default.
    return ticks > 0 ? ticks : kDefaultTicksPerSecond;
}

std::vector<std::uint8_t> RunChannel::ExtraData() const {
    const std::string hex = Text("extra_data");
    std::vector<std::uint8_t> bytes;
    // Two hex digits make one byte: "0142" gives 0x01, 0x42. A lone digit at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16).ec != std::errc()) return {};
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Takes its own copy because nth_element reorders it. With an even count the upper middle value is
// returned, without averaging: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

double StampsRateHz(const std::vector<RunEntry>& entries, bool motion, double ticksPerSecond) {
    const std::size_t needed = motion ? kMinGroupIntervals : kMinPictureIntervals;
    if (entries.size() < needed + 1) return 0.0;
    // Per interval the frames it holds and its length: a median is not
    // moved by a gap or two.
    std::vector<double> rates;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const double seconds = static_cast<double>(entries[i].timeStamp - entries[i - 1].timeStamp) / ticksPerSecond;
        // Equal or backward stamps would give an infinite or negative rate. Intervals skipped here
        // do not count towards the minimum checked at the end.
        if (seconds <= 0) continue;
        // The frames of a group span the time up to the next group's stamp, so the earlier entry's
        // count is used: 50 frames and 20,000,000 ticks at 10,000,000 per second give 25 Hz. A
        // count below 1 is taken as 1.
        const double frames = motion ? std::max(1, entries[i - 1].frameCount) : 1.0;
        rates.push_back(frames / seconds);
    }
    return rates.size() >= needed ? Median(rates) : 0.0;
}

RunRate RunChannel::Rate() const {
    const double stamps = StampsRateHz(entries, motion, TicksPerSecond());
    // What the driver knows, best first: the rate the stream declares is
    // exact, the one measured over 21 frames close; the configured rate only
    // where the driver named no rate of the stream (local cameras run at theirs).
    std::vector<std::pair<double, std::string>> candidates = {{Number("stream_rate"), "the stream's"},
                                                              {Number("measured_rate"), "measured by the driver"}};
    if (Number("stream_rate") <= 0) candidates.emplace_back(Number("sample_rate"), "the channel's");
    RunRate rate;
    for (const auto& [hz, source] : candidates) {
        // A key missing from the summary reads as 0 and drops out here, without leaving a note.
        if (hz < kLowestRateHz || hz > kHighestRateHz) continue;
        // With stamps at 25 Hz, rates from 18.75 to 31.25 pass. Without a stamps' rate there is
        // nothing to compare with, and the first plausible candidate wins.
        if (stamps <= 0 || std::fabs(hz - stamps) <= kRateAgreement * stamps) {
            rate.hz = hz;
            rate.source = source;
            return rate;
        }
        // Only the first misfit is noted, and the note stays even when a later candidate is
        // chosen.
        if (rate.note.empty()) {
            char text[160];
            std::snprintf(text, sizeof text, "%s rate, %g per second, does not fit the stamps", source.c_str(), hz);
            rate.note = text;
        }
    }
    if (stamps > 0) {
        rate.hz = stamps;
        rate.source = "the stamps'";
    }
    return rate;
}

std::string RunChannel::GroupCodec() const {
    // The codes are those of ET_MotionCodecId in driver.h. A missing codec_id reads as 0 and goes
    // on to the probe.
    switch (static_cast<int>(Number("codec_id"))) {
    case 1: return "mjpeg";
    case 2: return "mpeg4";
    case 3: return "h264";
    default: break;
    }
    // A codec the driver has no code for (H.265 among others): FFmpeg's
    // probes of raw streams tell it from the codec's header and first group.
    std::string bytes;
    std::vector<std::string> frames;
    if (entries.empty() || !ReadWholeFile(folder + "/" + entries.front().file, &bytes) ||
        !SplitGroup(bytes, &frames)) {
        return std::string();
    }
    const std::vector<std::uint8_t> extra = ExtraData();
    std::string probe(extra.begin(), extra.end());
    for (const std::string& frame : frames) {
        if (probe.size() >= kProbeBytes) break;
        probe += frame;
    }
    probe.resize(std::min(probe.size(), kProbeBytes));
    std::vector<unsigned char> buffer(probe.begin(), probe.end());
    // FFmpeg's probes may read past buf_size, so the buffer needs this zeroed padding; buf_size
    // leaves it out.
    buffer.resize(probe.size() + AVPROBE_PADDING_SIZE, 0);
    AVProbeData data{};
    data.filename = "";
    data.buf = buffer.data();
    data.buf_size = static_cast<int>(probe.size());
    int score = 0;
    // score is input as well as output: a format must score above the 0 passed in, otherwise the
    // result is null.
    const AVInputFormat* format = av_probe_input_format2(&data, 1, &score);
    if (format == nullptr) return std::string();
    const std::string name = format->name;
    // These are names of FFmpeg's input formats, which differ from its codec names in places: m4v
    // stands for mpeg4, jpeg_pipe for mjpeg.
    if (name == "hevc") return "hevc";
    if (name == "h264") return "h264";
    if (name == "m4v") return "mpeg4";
    if (name == "mjpeg" || name == "jpeg_pipe") return "mjpeg";
    return std::string();
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// Layout: a 32-bit little-endian frame count, then for each frame a 32-bit size and its bytes. One
// frame of 3 bytes makes a file of 4 + 4 + 3 = 11 bytes. After a false result, frames may hold
// those split before the break.
bool SplitGroup(const std::string& bytes, std::vector<std::string>* frames) {
    auto read32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        // Goes from the highest byte down. The cast to an unsigned byte keeps values from 0x80 up
        // from being sign-extended over the other bits.
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        return value;
    };
    if (bytes.size() < 4) return false;
    const std::uint32_t count = read32(0);
    std::size_t at = 4;
    frames->clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        // at never passes the end, so the subtraction cannot wrap; comparing what remains also
        // avoids adding an unchecked size to at.
        if (bytes.size() - at < 4) return false;
        const std::uint32_t size = read32(at);
        at += 4;
        if (bytes.size() - at < size) return false;
        frames->push_back(bytes.substr(at, size));
        at += size;
    }
    // Bytes left over after the last frame also mean a broken layout.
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
        // The first underscore ends the packet id: "12_Cam_Left" is packet 12, named "Cam_Left".
        // Folders without a number in front are passed over.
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
            // A failed parse can leave part of a number behind, hence the reset to 0, which means
            // unknown.
            if (cells.size() >= 6 && !ParseNumber(cells[5], &row.arrival)) row.arrival = 0;
            motionRows = motionRows || row.file.rfind("gop_", 0) == 0;
            channel.entries.push_back(row);
        }
        std::ifstream summary(entry.path() / "summary.txt");
        while (std::getline(summary, line)) {
            // Only the first equals sign separates, so a value may contain more of them. A
            // repeated key keeps its last value.
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) channel.summary[line.substr(0, equals)] = line.substr(equals + 1);
        }
        if (channel.summary.count("name")) channel.name = channel.summary["name"];
        std::ifstream events(entry.path() / "events.csv");
        std::getline(events, line);  // the header
        while (std::getline(events, line)) {
            // The detail is the rest of the row, commas and all.
            const std::size_t first = line.find(',');
            const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
            RunEvent event;
            if (second == std::string::npos || !ParseNumber(line.substr(0, first), &event.timeStamp)) continue;
            event.event = line.substr(first + 1, second - first - 1);
            event.detail = line.substr(second + 1);
            channel.events.push_back(std::move(event));
        }
        // The summary's kind decides; without it, a gop_ file name in the rows or the first
        // group's file on disk does. This has to be settled before the loop below, which picks the
        // file name pattern by it.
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
    // Directory iteration has no defined order, so sorting gives the order the header promises.
    std::sort(channels->begin(), channels->end(),
              [](const RunChannel& a, const RunChannel& b) { return a.packetId < b.packetId; });
    if (channels->empty()) {
        *error = "\"" + dir + "\" holds no recorded channel (no <packet id>_<name>/index.csv)";
        return false;
    }
    return true;
}

}  // namespace vacq
