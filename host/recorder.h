#pragma once

// Writes what the driver delivers during a recording: every picture as a
// numbered .jpg and every group of pictures as a numbered .bin in one folder
// per channel, each with a row in the channel's index.csv: packet id, time
// stamp, size, frame count, file and, last, the host clock's time at which
// the data callback brought it.
//
// A file that cannot be written is counted and removed. After a failure of
// the disk (full, over a size limit) the next hand-off takes the number
// again; when something the recorder did not make already stands at the
// number (a file, a symbolic link, a folder) it is never touched or
// followed: that picture is lost and the next one takes the next number.
//
// The data callback runs on the driver's worker threads and must not wait
// for the disk: it copies the hand-off into a bounded queue (the driver frees
// its buffers as soon as the call returns), and one writer thread of the
// recorder writes the files. A hand-off that would overfill the queue is
// dropped and counted; nothing is lost without a count.
//
// Threads: Open, Close and the summary on the host thread; Offer and
// ProgressLine from any thread while the recorder is open.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/driver_trace.h"
#include "host/host_configuration.h"
#include "platform/unique_file.h"
#include "platform/win32/worker.h"

namespace vacq {

inline constexpr std::size_t kDefaultQueueLimitBytes = 128u * 1024 * 1024;

// Makes sure dir exists and is empty, creating it (and its parents) when it
// is missing, so that a recording never mixes with older files.
[[nodiscard]] bool PrepareOutputDirectory(const std::string& dir, std::string* error);

// A channel name as a folder name: letters, digits, '.', '-' and '_' are
// kept, everything else becomes '_'; at most 64 characters, never empty.
std::string SanitiseName(const std::string& name);

class Recorder {
public:
    Recorder(std::string outputDir, std::size_t queueLimitBytes);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates DIR/<packetId>_<name>/ with its index.csv for every channel and
    // starts the writer thread. Host thread.
    [[nodiscard]] bool Open(const std::vector<ChannelInfo>& channels, std::string* error);

    // One hand-off of the driver, as HostDataCallback receives it. Copies what
    // it keeps before it returns. 0 when the hand-off was kept. Any thread.
    std::int32_t Offer(std::int32_t packetId, std::int32_t sampleCount, const std::int64_t* timeStamp,
                       const std::int32_t* dataSize, const void* data);

    // "progress: ..." with the frames and bytes received per channel so far.
    // Any thread.
    std::string ProgressLine(double elapsedSeconds) const;

    // Writes what is still queued, ends the writer thread and closes the
    // index files. Offer must no longer be called. Host thread.
    void Close();

    // The host clock's ticks at the start and at the stop of the
    // acquisition; outages are counted between the two. Host thread.
    void SetAcquisitionTimes(std::int64_t start, std::int64_t stop);

    // After Close: takes what the driver's trace said about each channel
    // (its own counts, outages, causes, rates, re-anchors) for the summary,
    // the summary files and the report. Host thread.
    void TakeDriverFacts(const DriverTrace& trace);

    // After Close: per channel one line (frames, bytes, first and last time
    // stamp, every drop, damaged pictures, outages) and, when the driver
    // traced its counts, one more with them all; one line for hand-offs of
    // unknown channels, if any.
    std::vector<std::string> SummaryLines() const;
    // After Close: whether any file could not be written.
    bool HadWriteErrors() const;

    // After Close: why an active channel wrote nothing, one entry per such
    // channel in the order of the configuration: "not available" (its
    // system could not be initialised, or the driver said so), "nothing
    // arrived" (the driver handed nothing off) or "not written" (what
    // arrived was dropped, unreadable or could not be written); with the
    // cause in a few words where the driver's trace names one.
    struct EmptyChannel {
        std::int32_t packetId = 0;
        std::string name;
        std::string reason;
        std::string cause;  // empty: none known
    };
    std::vector<EmptyChannel> EmptyChannels() const;
    // After Close: the number of active channels.
    std::size_t ActiveChannelCount() const;

    // After Close: writes DIR/<packetId>_<name>/summary.txt for every
    // channel, key=value lines that the report reads: the channel's
    // settings, the length of the recording and what became of its data;
    // and beside it events.csv: the outages of its camera and the re-anchors
    // of its stamps, each at its time on the host clock.
    // False with the reason when one cannot be written.
    [[nodiscard]] bool WriteChannelSummaries(double recordedSeconds, std::int64_t ticksPerSecond,
                                             std::string* error) const;

private:
    struct Channel {
        ChannelInfo info;
        bool motion = false;
        std::string folder;       // DIR/<packetId>_<name>
        platform::UniqueFile index;  // writer thread (and Open/Close)
        // Counted by the data callback, any thread.
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> receivedFrames{0};
        std::atomic<std::uint64_t> receivedBytes{0};
        std::atomic<std::uint64_t> dropped{0};   // the queue was full
        std::atomic<std::uint64_t> rejected{0};  // the hand-off was not readable
        ChannelFacts facts;  // from the driver's trace, after Close
        // Counted by the writer thread; read after Close.
        std::uint64_t written = 0;
        std::uint64_t writtenFrames = 0;
        std::uint64_t writtenBytes = 0;
        std::uint64_t writeErrors = 0;
        std::uint64_t nextNumber = 1;  // of the next file
        bool obstacleReported = false;  // a foreign file took a number
        bool diskReported = false;      // a file could not be written
        std::int64_t firstTimeStamp = 0;
        std::int64_t lastTimeStamp = 0;
    };

    struct Item {
        Channel* channel = nullptr;
        std::int64_t timeStamp = 0;
        std::int64_t arrival = 0;  // host ticks when the data callback was called
        std::int32_t frameCount = 0;
        std::vector<std::uint8_t> bytes;
        std::size_t cost = 0;  // what the item counts against the queue limit
    };

    void WriterLoop();  // writer thread
    void Write(Item& item);  // writer thread
    bool Reserve(std::size_t cost);  // any thread
    void Release(std::size_t cost);  // any thread

    const std::string outputDir_;
    const std::size_t queueLimitBytes_;
    // Built by Open before the first hand-off and not changed until Close.
    std::map<std::int32_t, std::unique_ptr<Channel>> channels_;
    std::atomic<std::uint64_t> unknownHandOffs_{0};
    std::atomic<bool> unknownReported_{false};
    std::int64_t acquisitionStart_ = 0;  // host thread
    std::int64_t acquisitionStop_ = 0;   // host thread

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Item> queue_;          // guarded by queueMutex_
    std::size_t queuedBytes_ = 0;     // guarded by queueMutex_; includes the item being written
    bool closing_ = false;            // guarded by queueMutex_
    platform::Worker writer_;
    bool open_ = false;               // host thread
};

// The HostDataCallback of vacq: hands every call to the attached recorder
// and keeps nothing while none is attached. Any thread.
std::int32_t OnHostData(std::int32_t packetId, std::int32_t sampleCount, std::int64_t* timeStamp,
                        std::int32_t* dataSize, void* data);

// Attaches the recorder that OnHostData feeds; null detaches. Detaching
// waits until no call is inside the recorder any more. Host thread.
void AttachRecorder(Recorder* recorder);

// Hand-offs that arrived while no recorder was attached. Any thread.
std::uint64_t HandOffsWithoutRecorder();

}  // namespace vacq
