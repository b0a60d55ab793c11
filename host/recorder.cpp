/*
 * Records what the driver hands over: each picture or group of pictures becomes a numbered file in
 * its channel's folder with a row in that channel's index. OnHostData passes a hand-off to Offer,
 * which checks it, books its size against the queue limit and queues a copy; a single writer
 * thread takes the items in order and writes them. Open comes before AttachRecorder, because Offer
 * looks channels up without a lock. At the end the recorder is detached and then closed, which
 * empties the queue. The summaries come last, after SetAcquisitionTimes and TakeDriverFacts have
 * supplied the driver's side.
 */
#include "host/recorder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <limits>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "host/console.h"
#include "platform/win32/types.h"
#include "video_acquisition/driver.h"

namespace vacq {
namespace {

// Limits the name alone; Open puts the packet id and an underscore in front of it.
constexpr std::size_t kMaxFolderNameChars = 64;
// Bookkeeping of one queued hand-off, so that a flood of empty hand-offs is
// bounded too.
constexpr std::size_t kItemOverheadBytes = 64;
// The arrival column came last, after the columns readers already knew.
constexpr const char* kIndexHeader = "packet_id,time_stamp,size,frame_count,file,arrival\n";
// Written into each channel's folder by WriteChannelSummaries, next to the index and the pictures.
constexpr const char* kSummaryFileName = "summary.txt";
// Has a header line even when the channel had no outage and no re-anchor.
constexpr const char* kEventsFileName = "events.csv";

// Held shared by hand-offs for as long as they use the recorder, and exclusively to exchange it.
std::shared_mutex g_recorderMutex;
Recorder* g_recorder = nullptr;  // guarded by g_recorderMutex
// Atomic because hand-offs hold the mutex shared and several may count at the same time.
std::atomic<std::uint64_t> g_handOffsWithoutRecorder{0};

// Writes the low byte first, whatever the byte order of the machine: 258, which is 0x00000102,
// becomes 02 01 00 00. The cast keeps the low eight bits of the shifted value.
void AppendLittleEndian32(std::vector<std::uint8_t>* bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes->push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Appends one row to an index file, whole or not at all: a row cut short
// is taken back, so that a later row does not continue it. The row goes
// straight to the file; the stream's buffer is empty since Open flushed it.
bool AppendRow(std::FILE* index, const char* row, std::size_t length, int* error) {
    const int fd = ::fileno(index);
    // The end of the file before this row is the point to cut back to. It is -1 when seeking
    // fails, and then no cut is tried.
    const off_t start = ::lseek(fd, 0, SEEK_END);
    std::size_t done = 0;
    // write may take only part of the row; the next turn continues with the rest.
    while (done < length) {
        const ssize_t written = ::write(fd, row + done, length - done);
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (written < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as a full disk. errno is saved
        // before the truncation below can change it.
        if (written <= 0) {
            *error = written < 0 ? errno : ENOSPC;
            // ftruncate leaves the file offset where it was, so the offset is set back to the new
            // end as well.
            if (start >= 0 && ::ftruncate(fd, start) == 0) (void)::lseek(fd, start, SEEK_SET);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Pads to six digits and grows beyond them: 7 gives "000007.jpg", 1234567 gives "1234567.jpg".
// Even a 20-digit number with "gop_" and ".bin" takes 28 characters and fits the buffer.
std::string NumberedName(const char* prefix, std::uint64_t number, const char* extension) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%06" PRIu64 "%s", prefix, number, extension);
    return buffer;
}

}  // namespace

// Accepts a folder that exists and is empty, or creates one with its parents. Insisting on an
// empty folder keeps two recordings from mixing, as both would number their files from the same
// start.
bool PrepareOutputDirectory(const std::string& dir, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code code;
    if (fs::exists(dir, code)) {
        if (!fs::is_directory(dir, code)) {
            *error = "output \"" + dir + "\" exists and is not a folder";
            return false;
        }
        // A folder whose contents cannot be listed sets code and is refused like one that is not
        // empty.
        if (!fs::is_empty(dir, code) || code) {
            *error = "output folder \"" + dir + "\" is not empty; choose a new or empty folder";
            return false;
        }
        return true;
    }
    // create_directories also returns false without an error when the folder turns out to exist
    // already, so only the error code counts as a failure.
    if (!fs::create_directories(dir, code) && code) {
        *error = "cannot create output folder \"" + dir + "\": " + code.message();
        return false;
    }
    return true;
}

// Makes a channel name usable as part of a path. Bytes other than ASCII letters, digits, dot,
// minus and underscore become underscores, path separators included, so "Gate 1/left" becomes
// "Gate_1_left". It works on bytes, so a letter of two bytes in UTF-8 gives two underscores.
// Different names can end up equal; the packet id in front keeps their folders apart.
std::string SanitiseName(const std::string& name) {
    std::string folder;
    for (char c : name) {
        if (folder.size() == kMaxFolderNameChars) break;
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        folder += kept ? c : '_';
    }
    return folder.empty() ? "channel" : folder;
}

// Only stores its settings. Folders, files and the thread come with Open, which can report a
// failure.
Recorder::Recorder(std::string outputDir, std::size_t queueLimitBytes)
    : outputDir_(std::move(outputDir)), queueLimitBytes_(queueLimitBytes) {}

// The recorder must be detached before this runs, or a hand-off could still reach it while it is
// taken apart.
Recorder::~Recorder() { Close(); }

// Creates folder and index of each channel first and starts the writer last, so a failure on the
// way leaves no thread behind. Channels opened before the failure stay in channels_, and Close
// releases their files.
bool Recorder::Open(const std::vector<ChannelInfo>& channels, std::string* error) {
    for (const ChannelInfo& info : channels) {
        auto channel = std::make_unique<Channel>();
        channel->info = info;
        // Decides how Offer reads the data pointer: as a group descriptor or as the bytes of one
        // picture.
        channel->motion = info.dataType == VACQ_DATA_TYPE_MOTION;
        // Packet id 3 with the name "Front door" gets the folder "3_Front_door".
        channel->folder =
            outputDir_ + "/" + std::to_string(info.packetId) + "_" + SanitiseName(info.name);
        std::error_code code;
        std::filesystem::create_directories(channel->folder, code);
        if (code) {
            *error = "cannot create \"" + channel->folder + "\": " + code.message();
            return false;
        }
        const std::string indexPath = channel->folder + "/index.csv";
        // The x makes fopen fail on an existing file instead of emptying it; the e closes the
        // descriptor in programs the process starts.
        channel->index.reset(std::fopen(indexPath.c_str(), "wxe"));
        // The header has to be flushed now: rows bypass the stream's buffer and would otherwise
        // land in front of it.
        if (!channel->index || std::fputs(kIndexHeader, channel->index.get()) == EOF ||
            std::fflush(channel->index.get()) != 0) {
            // errno is saved first, because building the message can change it.
            const int failure = errno;
            *error = "cannot write \"" + indexPath + "\": " + std::strerror(failure);
            // Each channel keeps its index open while recording.
            rlimit limit{};
            // Only when the process has run out of file descriptors does the message add the
            // number of channels and the present limit.
            if (failure == EMFILE && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
                *error += " (" + std::to_string(channels.size()) + " channels keep as many files open; this process " +
                          "may open " + std::to_string(limit.rlim_cur) + ": raise the hard limit, ulimit -Hn)";
            }
            (void)channel->index.reset();
            return false;
        }
        // The channel object is held by pointer, so its address stays the same and queued items
        // can refer to it.
        channels_[info.packetId] = std::move(channel);
    }
    {
        std::lock_guard lock(queueMutex_);
        // Must be false before the writer starts: with an empty queue and closing_ set, WriterLoop
        // would return at once and Reserve would refuse each hand-off.
        closing_ = false;
    }
    // The stop request lets the writer finish what is queued, then end.
    const bool started = writer_.Start([this](const platform::StopToken&) { WriterLoop(); },
                                       [this] {
                                           {
                                               // Set under the mutex the writer waits with.
                                               // Otherwise the change could fall between the
                                               // writer's test and its sleep, and the wake-up would
                                               // be lost.
                                               std::lock_guard lock(queueMutex_);
                                               closing_ = true;
                                           }
                                           queueChanged_.notify_all();
                                       });
    if (!started) {
        *error = "cannot start the writer thread";
        return false;
    }
    // Set only once the thread runs, since Close takes it as the sign that there is a writer to
    // stop.
    open_ = true;
    return true;
}

// Books cost against the queue limit before anything is copied, so the memory held by waiting
// items stays bounded even when several threads hand over at once. Each successful call needs one
// Release with the same cost.
bool Recorder::Reserve(std::size_t cost) {
    std::lock_guard lock(queueMutex_);
    // The sum is avoided because it could overflow, and the test of cost alone keeps the
    // subtraction from wrapping. With a limit of 1000 and 700 queued, a cost of 300 is accepted
    // (700 is not above 700) and 301 is refused (700 is above 699).
    if (closing_ || cost > queueLimitBytes_ || queuedBytes_ > queueLimitBytes_ - cost) return false;
    queuedBytes_ += cost;
    return true;
}

// Called by WriterLoop after an item has been dealt with, or by Offer when copying or queueing
// failed after the booking.
void Recorder::Release(std::size_t cost) {
    std::lock_guard lock(queueMutex_);
    queuedBytes_ -= cost;
}

// Runs on the thread that calls the callback and does no picture file work there. A return of 0
// means that the data was copied and queued, not that it is on disk; a later failure shows in
// writeErrors. The sample count is not used.
std::int32_t Recorder::Offer(std::int32_t packetId, std::int32_t, const std::int64_t* timeStamp,
                             const std::int32_t* dataSize, const void* data) {
    // On the clock of the stamps: what the host saw of the picture's delay.
    std::int64_t arrival = 0;
    (void)CQuorNode::GetTimeStamp(&arrival);
    const auto found = channels_.find(packetId);
    if (found == channels_.end()) {
        // Without its data type the host cannot tell how to read the data.
        ++unknownHandOffs_;
        // exchange returns the old value, so just the first of several threads prints the warning;
        // the others only count.
        if (!unknownReported_.exchange(true)) {
            PrintError("warning: data for packet id " + std::to_string(packetId) +
                       ", which the configuration does not have, is not recorded");
        }
        return VACQ_E_FAIL;
    }
    Channel& channel = *found->second;
    // Counted as rejected, apart from the drops. A size of 0 passes and leads to an empty file.
    if (timeStamp == nullptr || dataSize == nullptr || data == nullptr || *dataSize < 0) {
        ++channel.rejected;
        return VACQ_E_FAIL;
    }

    // Size and frame count first: a hand-off that does not fit is dropped
    // before anything is copied.
    std::int32_t frameCount = 1;
    // Holds for a single picture. For a motion channel it is replaced below by the size of the
    // file that the group will make.
    std::size_t size = static_cast<std::size_t>(*dataSize);
    const GopDescriptor* gop = nullptr;
    if (channel.motion) {
        gop = static_cast<const GopDescriptor*>(data);
        // A group with no frames is accepted even without an entry table; it becomes a file that
        // holds just its count.
        if (gop->frameCount < 0 || (gop->frameCount > 0 && gop->entries == nullptr)) {
            ++channel.rejected;
            return VACQ_E_FAIL;
        }
        frameCount = gop->frameCount;
        // Adds up the file size in 64 bits: 4 bytes for the frame count, then 4 for the length of
        // each frame plus its data. Two frames of 100 and 50 bytes give 4 + 104 + 54 = 162.
        std::uint64_t total = 4;
        for (std::int32_t i = 0; i < gop->frameCount; ++i) {
            const GopFrameEntry& entry = gop->entries[i];
            // All entries are checked before the first byte is copied, so a bad frame rejects the
            // group as a whole.
            if (entry.size < 0 || (entry.size > 0 && entry.data == nullptr)) {
                ++channel.rejected;
                return VACQ_E_FAIL;
            }
            total += 4 + static_cast<std::uint64_t>(entry.size);
        }
        // Keeps the group's file size within a signed 32-bit number; a larger group is rejected,
        // not dropped.
        if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            ++channel.rejected;
            return VACQ_E_FAIL;
        }
        size = static_cast<std::size_t>(total);
    }

    // Counted before the queue limit is asked, so the received figures include what is dropped
    // next. Rejected hand-offs do not get this far.
    ++channel.received;
    channel.receivedFrames += static_cast<std::uint64_t>(frameCount);
    channel.receivedBytes += size;
    const std::size_t cost = size + kItemOverheadBytes;
    // A full queue costs this picture and does not make the driver's thread wait for the disk.
    if (!Reserve(cost)) {
        ++channel.dropped;
        return VACQ_E_FAIL;
    }

    Item item;
    item.channel = &channel;
    item.timeStamp = *timeStamp;
    item.arrival = arrival;
    item.frameCount = frameCount;
    item.cost = cost;
    try {
        // The whole size is reserved at once, so appending the frames does not reallocate. The
        // copy is made without holding queueMutex_, which leaves the writer and other hand-offs
        // free to go on.
        item.bytes.reserve(size);
        if (gop == nullptr) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            item.bytes.assign(bytes, bytes + size);
        } else {
            // The layout of the .bin file: the frame count, then each frame as
            // its size and its bytes, little-endian.
            AppendLittleEndian32(&item.bytes, static_cast<std::uint32_t>(gop->frameCount));
            for (std::int32_t i = 0; i < gop->frameCount; ++i) {
                const GopFrameEntry& entry = gop->entries[i];
                AppendLittleEndian32(&item.bytes, static_cast<std::uint32_t>(entry.size));
                item.bytes.insert(item.bytes.end(), entry.data, entry.data + entry.size);
            }
        }
        // The guard belongs to the try block. If push_back throws, the mutex is released before
        // the handler runs, so Release can lock it again there.
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(item));
    } catch (...) {
        // The booking is given back, since no queued item will do it. Running out of memory thus
        // counts as a drop.
        Release(cost);
        ++channel.dropped;
        return VACQ_E_FAIL;
    }
    queueChanged_.notify_one();
    return 0;
}

// Body of the writer thread. It ends only when closing_ is set and the queue is empty, so items
// queued before the stop are still written.
void Recorder::WriterLoop() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(queueMutex_);
            // The condition is tested under the lock before each sleep, so an item queued while
            // the thread was busy writing is not missed.
            queueChanged_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;  // closing, and everything is written
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // Done outside the lock, so a slow disk does not block Offer.
        Write(item);
        // The item's bytes are still in memory during the write, so they count against the limit
        // until it is over.
        Release(item.cost);
    }
}

// Writes the file, then its index row, then the counters, so that a row refers to a file that was
// written whole. Runs on the writer thread alone. Apart from a name that is already taken, a
// failure leaves nextNumber as it is and the next item tries the same number.
void Recorder::Write(Item& item) {
    Channel& channel = *item.channel;
    const std::uint64_t number = channel.nextNumber;
    const std::string name =
        channel.motion ? NumberedName("gop_", number, ".bin") : NumberedName("", number, ".jpg");
    const std::string path = channel.folder + "/" + name;
    // "x": never follows or replaces what is already there.
    platform::UniqueFile file(std::fopen(path.c_str(), "wxe"));
    const bool created = static_cast<bool>(file);
    bool ok = created;
    // errno is read before any other call can replace it.
    int error = ok ? 0 : errno;
    if (!created && error == EEXIST) {
        // Not ours: the number is passed over and this picture is lost.
        ++channel.writeErrors;
        channel.nextNumber = number + 1;
        if (!channel.obstacleReported) {
            channel.obstacleReported = true;
            PrintError("cannot write \"" + path + "\": something else is already there; it is left "
                       "alone and the next picture takes the next number (further such pictures of "
                       "this channel are counted in the summary)");
        }
        return;
    }
    // An empty item skips the write but still gets its file and its row.
    if (ok && !item.bytes.empty() &&
        std::fwrite(item.bytes.data(), 1, item.bytes.size(), file.get()) != item.bytes.size()) {
        ok = false;
        error = errno;
    }
    // Closing writes out what the stream still buffers, so a full disk may show only here. An
    // earlier error is kept as the reason.
    if (!file.reset() && ok) {
        ok = false;
        error = errno;
    }
    if (ok) {
        // The longest possible row has 116 characters: numbers of 11, 20, 20, 11 and 20, a name of
        // 28, five commas and the line break.
        char row[192];
        const int length = std::snprintf(row, sizeof row, "%" PRId32 ",%" PRId64 ",%zu,%" PRId32 ",%s,%" PRId64 "\n",
                                         channel.info.packetId, item.timeStamp, item.bytes.size(),
                                         item.frameCount, name.c_str(), item.arrival);
        ok = AppendRow(channel.index.get(), row, static_cast<std::size_t>(length), &error);
    }
    if (!ok) {
        // A file that was not written whole is removed, so that the next
        // hand-off takes its number again: after a full disk has room
        // again the channel goes on recording.
        if (created) std::remove(path.c_str());
        // One report per channel: a full disk would otherwise flood the
        // console. The summary counts them all.
        ++channel.writeErrors;
        if (!channel.diskReported) {
            channel.diskReported = true;
            PrintError("cannot write \"" + path + "\": " + std::strerror(error) +
                       " (further failures of this channel are counted in the summary)");
        }
        return;
    }
    // Tested before written is raised, so the first file that succeeds sets the start of the
    // range.
    if (channel.written == 0) channel.firstTimeStamp = item.timeStamp;
    channel.lastTimeStamp = item.timeStamp;
    ++channel.written;
    channel.nextNumber = number + 1;
    channel.writtenFrames += static_cast<std::uint64_t>(item.frameCount);
    channel.writtenBytes += item.bytes.size();
}

// Can be called while hand-offs arrive: it reads only the counters that Offer updates and leaves
// the writer's alone. The frames and bytes are therefore those received, drops included. A motion
// channel reads like "2 Gate: 150 frames in 5 groups, 900000 bytes".
std::string Recorder::ProgressLine(double elapsedSeconds) const {
    char head[48];
    std::snprintf(head, sizeof head, "progress: %.0f s", elapsedSeconds);
    std::string line = head;
    for (const auto& [id, channel] : channels_) {
        line += " | " + std::to_string(id) + " " + channel->info.name + ": " +
                std::to_string(channel->receivedFrames.load()) + " frames";
        if (channel->motion) line += " in " + std::to_string(channel->received.load()) + " groups";
        line += ", " + std::to_string(channel->receivedBytes.load()) + " bytes";
        if (const std::uint64_t dropped = channel->dropped.load()) {
            line += ", " + std::to_string(dropped) + " dropped";
        }
    }
    if (channels_.empty()) line += " | no channels";
    return line;
}

// Stops the writer first and closes the indexes after it, because the writer appends rows until
// its last item. open_ makes a second call, such as the destructor's, skip the stop.
void Recorder::Close() {
    if (open_) {
        (void)writer_.Stop(INFINITE);  // everything queued is written first
        open_ = false;
    }
    // Also the index files of an Open that failed half-way.
    for (auto& [id, channel] : channels_) {
        // A failed close is counted as a write error, so HadWriteErrors is complete only after
        // Close.
        if (!channel->index.reset()) ++channel->writeErrors;
    }
}

// Needed before TakeDriverFacts, which limits its look at the trace by these times, and before the
// summaries, which print them.
void Recorder::SetAcquisitionTimes(std::int64_t start, std::int64_t stop) {
    acquisitionStart_ = start;
    acquisitionStop_ = stop;
}

// Gathers the descriptions of all channels first, because each query gets the complete list
// besides its own channel. The results stay in the channels for SummaryLines, EmptyChannels and
// WriteChannelSummaries.
void Recorder::TakeDriverFacts(const DriverTrace& trace) {
    std::vector<ChannelInfo> all;
    for (const auto& [id, channel] : channels_) all.push_back(channel->info);
    for (auto& [id, channel] : channels_) {
        channel->facts = trace.FactsFor(channel->info, all, acquisitionStart_, acquisitionStop_);
    }
}

namespace {

// Converts to floating point before dividing, so fractions survive: 25 ticks at 10 per second give
// "2.5 s".
std::string SecondsText(std::int64_t ticks, std::int64_t ticksPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ticks) / static_cast<double>(ticksPerSecond));
    return text;
}

// "N dropped (2 queue full, 3 too big, ...)": everything not recorded, the
// driver's drops and vacq's own, with what each part was.
std::string DroppedText(std::uint64_t queue, const ChannelFacts& facts, bool motion) {
    // A negative total of the driver counts as 0; cast directly it would become a huge unsigned
    // number.
    const std::uint64_t total = queue + static_cast<std::uint64_t>(std::max<std::int64_t>(0, facts.droppedTotal));
    std::string parts;
    // Leaves out causes with a count of 0. With 2 lost to the full queue and 3 too big for a
    // motion channel the result is "5 dropped (3 too big, 2 queue full)". The total is not
    // computed from the parts, so they need not add up to it.
    auto add = [&](std::uint64_t count, const std::string& what) {
        if (count == 0) return;
        parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
    add(static_cast<std::uint64_t>(facts.droppedDuringStart),
        motion ? "before the first key frame" : "during start");
    add(static_cast<std::uint64_t>(facts.droppedAfterStop), "after the stop");
    add(static_cast<std::uint64_t>(facts.droppedTooBig), motion ? "too big" : "too big (substitute recorded)");
    add(queue, "queue full");
    return std::to_string(total) + " dropped" + (parts.empty() ? "" : " (" + parts + ")");
}

// Empty without outages. One that did not end gives "1 outage (2.5 s, not back)", several give "3
// outages (12.0 s in all, the last not back)". Only the last one is asked whether the camera came
// back.
std::string OutageText(const ChannelFacts& facts, std::int64_t ticksPerSecond) {
    if (facts.outages.empty()) return std::string();
    const std::size_t count = facts.outages.size();
    std::string text = std::to_string(count) + (count == 1 ? " outage (" : " outages (") +
                       SecondsText(facts.OutageTicks(), ticksPerSecond) + (count == 1 ? "" : " in all");
    if (!facts.outages.back().back) text += count == 1 ? ", not back" : ", the last not back";
    return text + ")";
}

// Every count the driver traced for the channel, as it traced them.
std::string DriverCountsText(const ChannelFacts& f) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "driver: received %" PRId64 ", transmitted %" PRId64 ", dropped %" PRId64 " (too big %" PRId64
                  ", during start %" PRId64 ", after stop %" PRId64 "); packet flags: key frame %" PRId64
                  ", null %" PRId64 ", corrupt %" PRId64 ", other %" PRId64 ", skipped %" PRId64 "; damaged %" PRId64
                  ", repeated dropped %" PRId64,
                  f.received, f.transmitted, f.droppedTotal, f.droppedTooBig, f.droppedDuringStart,
                  f.droppedAfterStop, f.keyFrames, f.nullFlags, f.corrupt, f.otherFlags, f.skipped, f.damaged,
                  f.repeatsDropped);
    return text;
}

}  // namespace

// Call it after Close, when the writer no longer changes its counters. A channel gets one line,
// and a second one when the driver traced statistics for it.
std::vector<std::string> Recorder::SummaryLines() const {
    const std::int64_t ticksPerSecond = CQuorNode::GetTimeStampFrequency();
    std::vector<std::string> lines;
    for (const auto& [id, channel] : channels_) {
        const ChannelFacts& facts = channel->facts;
        std::string line = "  " + std::to_string(id) + " \"" + channel->info.name + "\" (" +
                           (channel->motion ? "motion" : "picture") + ", " + channel->folder + "): ";
        // For a picture channel a hand-off is one frame, so naming the groups as well would repeat
        // the number.
        if (channel->motion) {
            line += std::to_string(channel->written) + " groups, " +
                    std::to_string(channel->writtenFrames) + " frames, ";
        } else {
            line += std::to_string(channel->writtenFrames) + " frames, ";
        }
        line += std::to_string(channel->writtenBytes) + " bytes, ";
        // The two stamps are set by the first successful write and mean nothing before it.
        if (channel->written > 0) {
            line += "time stamps " + std::to_string(channel->firstTimeStamp) + " to " +
                    std::to_string(channel->lastTimeStamp) + ", ";
        } else {
            line += "no time stamps, ";
        }
        line += DroppedText(channel->dropped.load(), facts, channel->motion);
        if (const std::uint64_t rejected = channel->rejected.load()) {
            line += ", " + std::to_string(rejected) + " unreadable";
        }
        if (channel->writeErrors > 0) {
            line += ", " + std::to_string(channel->writeErrors) + " not written";
        }
        // Damaged pictures are among the frames; repeats never arrived here.
        if (facts.damaged > 0) line += ", " + std::to_string(facts.damaged) + " damaged";
        if (facts.repeatsDropped > 0) {
            line += ", " + std::to_string(facts.repeatsDropped) + " repeated dropped by the driver";
        }
        if (facts.skippedBeforeStart > 0) {
            line += ", " + std::to_string(facts.skippedBeforeStart) + " skipped before the start";
        }
        if (const std::string outages = OutageText(facts, ticksPerSecond); !outages.empty()) {
            line += ", " + outages;
        }
        if (facts.unattributed) {
            line += ", some of the driver's counts not told apart (the name is shared; see the trace)";
        }
        lines.push_back(line);
        if (facts.statistics) {
            std::string counts = "      " + DriverCountsText(facts);
            // The re-anchor count is shown only with the stamp model; with the summary alone just
            // the stamps on arrival are given.
            if (facts.stampModel) {
                counts += "; stamps: " + std::to_string(facts.reanchorCount) + " re-anchors, " +
                          std::to_string(facts.stampedOnArrival) + " stamped on arrival";
            } else if (facts.stampSummary) {
                counts += "; stamps: " + std::to_string(facts.stampedOnArrival) + " stamped on arrival";
            }
            lines.push_back(counts);
        }
    }
    if (const std::uint64_t unknown = unknownHandOffs_.load()) {
        lines.push_back("  " + std::to_string(unknown) + " hand-offs for packet ids not in the "
                        "configuration, not recorded");
    }
    return lines;
}

bool Recorder::HadWriteErrors() const {
    for (const auto& [id, channel] : channels_) {
        if (channel->writeErrors > 0) return true;
    }
    return false;
}

// Lists the active channels without a single written file, each with one reason and the cause
// taken from the trace. Inactive channels are left out, since nothing was expected of them.
std::vector<Recorder::EmptyChannel> Recorder::EmptyChannels() const {
    std::vector<EmptyChannel> empty;
    for (const auto& [id, channel] : channels_) {
        if (!channel->info.active || channel->written > 0) continue;
        // A system whose opening failed at the preparation keeps its status;
        // the driver's message says it all the same.
        const bool available = channel->info.available && !channel->facts.reportedNotAvailable;
        // The reasons are tested from the earliest failure to the latest. A channel counts as "not
        // written" when something did arrive but was rejected, dropped or failed on disk.
        const char* reason = !available                        ? "not available"
                             : channel->received.load() == 0 &&
                                       channel->rejected.load() == 0 ? "nothing arrived"
                                                                     : "not written";
        empty.push_back({id, channel->info.name, reason, channel->facts.cause});
    }
    return empty;
}

// Lets a caller tell a configuration without active channels from one in which all delivered, as
// EmptyChannels is empty in both cases.
std::size_t Recorder::ActiveChannelCount() const {
    std::size_t count = 0;
    for (const auto& [id, channel] : channels_) count += channel->info.active ? 1 : 0;
    return count;
}

namespace {

// Writes text as a whole new file; false with the reason when it cannot.
bool WriteNewFile(const std::string& path, const std::string& text, std::string* error) {
    platform::UniqueFile file(std::fopen(path.c_str(), "wxe"));
    bool ok = static_cast<bool>(file) && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // Saved before the close, which may change errno. It is used only if the open or the write
    // failed.
    int code = errno;
    if (!file.reset() && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) *error = "cannot write \"" + path + "\": " + std::strerror(code);
    return ok;
}

// Keeps a name or a cause on its line; a line break in it would start a false key or row in the
// files below.
std::string OneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

}  // namespace

// Stops at the first file that fails, so later channels may be left without theirs. Files are
// created new, so a second call for the same folders fails. ticksPerSecond must not be 0, as the
// outage time is divided by it.
bool Recorder::WriteChannelSummaries(double recordedSeconds, std::int64_t ticksPerSecond,
                                     std::string* error) const {
    const std::vector<EmptyChannel> empty = EmptyChannels();
    for (const auto& [id, channel] : channels_) {
        const ChannelFacts& f = channel->facts;
        const std::string name = OneLine(channel->info.name);
        std::string result = channel->info.active ? "delivered" : "inactive";
        // A channel found among the empty ones gets its reason as the result instead of
        // "delivered".
        for (const EmptyChannel& entry : empty) {
            if (entry.packetId == id) result = entry.reason;
        }
        const std::uint64_t queue = channel->dropped.load();
        // The same sum as in DroppedText, so the file and the console agree.
        const std::uint64_t dropped = queue + static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.droppedTotal));
        char numbers[768];
        std::snprintf(numbers, sizeof numbers,
                      "kind=%s\nactive=%d\navailable=%d\nsample_rate=%.6g\nwidth=%" PRId32 "\nheight=%" PRId32
                      "\nseconds=%.3f\nticks_per_second=%" PRId64 "\nreceived=%" PRIu64
                      "\nreceived_frames=%" PRIu64 "\nreceived_bytes=%" PRIu64 "\nwritten=%" PRIu64
                      "\nwritten_frames=%" PRIu64 "\nwritten_bytes=%" PRIu64 "\ndropped=%" PRIu64
                      "\nunreadable=%" PRIu64 "\nnot_written=%" PRIu64 "\nfirst_time_stamp=%" PRId64
                      "\nlast_time_stamp=%" PRId64 "\ndamaged=%" PRId64 "\nrepeats_dropped=%" PRId64 "\n",
                      channel->motion ? "motion" : "picture", channel->info.active ? 1 : 0,
                      channel->info.available && !f.reportedNotAvailable ? 1 : 0, channel->info.sampleRate,
                      channel->info.width, channel->info.height, recordedSeconds, ticksPerSecond,
                      channel->received.load(), channel->receivedFrames.load(), channel->receivedBytes.load(),
                      channel->written, channel->writtenFrames, channel->writtenBytes, dropped,
                      channel->rejected.load(), channel->writeErrors, channel->firstTimeStamp,
                      channel->lastTimeStamp, f.damaged, f.repeatsDropped);
        // What the driver traced, under its own names; dropped above is
        // dropped_queue plus the driver's dropped total.
        char driver[1024];
        std::snprintf(driver, sizeof driver,
                      "dropped_queue=%" PRIu64 "\ndriver_counts=%d\ndriver_received=%" PRId64
                      "\ndriver_transmitted=%" PRId64 "\ndriver_dropped=%" PRId64 "\ndropped_too_big=%" PRId64
                      "\ndropped_during_start=%" PRId64 "\ndropped_after_stop=%" PRId64 "\nkey_frames=%" PRId64
                      "\nnull_flags=%" PRId64 "\ncorrupt=%" PRId64 "\nother_flags=%" PRId64 "\nskipped=%" PRId64
                      "\nskipped_before_start=%" PRId64 "\nreanchors=%" PRId64 "\nstamped_on_arrival=%" PRId64
                      "\noutages=%zu\noutage_seconds=%.3f\nstream_rate=%.6g\nmeasured_rate=%.6g\ntime_stamps=%s"
                      "\nacquisition_start=%" PRId64 "\nacquisition_stop=%" PRId64 "\n",
                      queue, f.statistics ? 1 : 0, f.received, f.transmitted, f.droppedTotal, f.droppedTooBig,
                      f.droppedDuringStart, f.droppedAfterStop, f.keyFrames, f.nullFlags, f.corrupt, f.otherFlags,
                      f.skipped, f.skippedBeforeStart, f.reanchorCount, f.stampedOnArrival, f.outages.size(),
                      static_cast<double>(f.OutageTicks()) / static_cast<double>(ticksPerSecond), f.streamRateHz,
                      f.measuredRateHz, channel->info.captureStamps ? "capture" : "arrival", acquisitionStart_,
                      acquisitionStop_);
        std::string extra;
        for (std::uint8_t byte : channel->info.extraData) {
            static constexpr char kHex[] = "0123456789abcdef";
            // The high half of the byte comes first, so 0x1f becomes "1f".
            extra += kHex[byte >> 4];
            extra += kHex[byte & 15];
        }
        const std::string text = "packet_id=" + std::to_string(id) + "\nname=" + name + "\n" + numbers + driver +
                                 "codec_id=" + std::to_string(channel->info.codecId) + "\nextra_data=" + extra +
                                 "\nresult=" + result + "\ncause=" + OneLine(f.cause) + "\n";
        if (!WriteNewFile(channel->folder + "/" + kSummaryFileName, text, error)) return false;

        // The camera's outages and the stamps' re-anchors over the recording.
        std::string events = "time_stamp,event,detail\n";
        // Pairs of a time stamp and the rest of the row, so the rows can be sorted by number
        // before the stamp is turned into text.
        std::vector<std::pair<std::int64_t, std::string>> rows;
        for (const Outage& outage : f.outages) {
            rows.emplace_back(outage.start, ",lost,");
            // An outage still open at the end gets an "end" row in place of "back", so each "lost"
            // has a row that closes it.
            rows.emplace_back(outage.end, outage.back ? ",back," : ",end,not back by the end of the acquisition");
        }
        for (const StampReanchor& reanchor : f.reanchors) {
            rows.emplace_back(reanchor.time, ",reanchor,frame " + std::to_string(reanchor.frame) + ": " +
                                                 OneLine(reanchor.why));
        }
        // The sort is stable and compares the stamps alone, so an outage of no length keeps its
        // "lost" row before its "back" row.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [time, row] : rows) events += std::to_string(time) + row + "\n";
        if (!WriteNewFile(channel->folder + "/" + kEventsFileName, events, error)) return false;
    }
    return true;
}

// The callback the driver calls with data. The shared lock is held until Offer has returned, which
// lets several channels hand over at once and keeps the recorder from being detached in the middle
// of a call.
std::int32_t OnHostData(std::int32_t packetId, std::int32_t sampleCount, std::int64_t* timeStamp,
                        std::int32_t* dataSize, void* data) {
    std::shared_lock lock(g_recorderMutex);
    if (g_recorder == nullptr) {
        ++g_handOffsWithoutRecorder;
        return VACQ_E_FAIL;
    }
    try {
        return g_recorder->Offer(packetId, sampleCount, timeStamp, dataSize, data);
    } catch (...) {
        // Nothing may escape into the driver's thread.
        return VACQ_E_FAIL;
    }
}

// Waits for the hand-offs under way, so after a call with null none of them still uses the former
// recorder and it can be closed and destroyed. The pointer is not owned.
void AttachRecorder(Recorder* recorder) {
    std::unique_lock lock(g_recorderMutex);
    g_recorder = recorder;
}

std::uint64_t HandOffsWithoutRecorder() { return g_handOffsWithoutRecorder.load(); }

}  // namespace vacq
