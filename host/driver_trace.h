#pragma once

// What the driver tells only in its trace, gathered for the user: per channel
// the counts of its sink (received, transmitted, dropped and why, packet
// flags, damaged and repeated pictures), the packets its connector skipped
// before the start, the outages of its camera (lost and back), the frame rate
// of its stream, the re-anchors of its stamps and, for a camera that could
// not be opened, the cause in a few words. Besides, the reason the host
// library gave for a configuration file it could not load or save.
//
// The driver names a channel by its name, a connector by its name, a system
// by its name (in the "not available" message); lines of a name that several
// channels share cannot be told apart and count for none of them.
//
// Threads: OnTrace and OnMessage from any thread (the driver's threads call
// the host's hooks); the queries on the host thread, also while lines still
// arrive.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_configuration.h"

namespace vacq {

// One trace line of the driver, taken apart. Kind::None for every line that
// says nothing vacq keeps.
struct TraceFact {
    enum class Kind {
        None,
        Received,            // values: received, transmitted, dropped total
        Dropped,             // values: too big, during start, after stop
        PacketFlags,         // values: key frame, null, corrupt, other, skipped
        Damage,              // values: damaged, repeated pictures dropped
        StampSummary,        // values: frames, re-anchors, stamped on arrival
        LocalStampSummary,   // values: pictures without a capture time
        Reanchor,            // values: frame; text: why
        SkippedBeforeStart,  // connector; values: packets
        Stall,               // connector; values: milliseconds without video
        Lost,                // connector; text: why
        Back,                // connector: open again
        OpenedLate,          // connector: opened during the acquisition
        MeasuredRate,        // connector; rateHz
        StreamOpened,        // channel with packetId; rateHz: the stream's own
        OpenFailure,         // connector; text: the cause in a few words
        StreamEnded,         // local camera channel with packetId; text: why
    };
    Kind kind = Kind::None;
    std::string name;            // the channel's or the connector's, as traced
    std::int32_t packetId = -1;  // where the line names it
    std::int64_t values[5] = {};
    double rateHz = 0.0;
    std::string text;
};

// Takes one line of the driver's trace (source "Video") apart.
TraceFact ParseTraceLine(std::string_view text);

// The cause in a few words of a stream that could not be opened, from the
// URL as traced (without credentials) and FFmpeg's error text. Never the URL.
std::string CauseOfOpenFailure(std::string_view url, std::string_view error);

struct Outage {
    std::int64_t start = 0;  // host ticks: the camera's last video, as far as the driver knows it
    std::int64_t end = 0;    // host ticks: open again, or the end of the acquisition
    bool back = false;       // the camera came back within the acquisition
};

struct StampReanchor {
    std::int64_t time = 0;   // host ticks of the trace line
    std::uint64_t frame = 0;
    std::string why;
};

// What the trace said about one channel.
struct ChannelFacts {
    bool statistics = false;     // the driver traced the sink's counts
    bool unattributed = false;   // its name is shared: lines not told apart
    std::int64_t received = 0;
    std::int64_t transmitted = 0;
    std::int64_t droppedTotal = 0;
    std::int64_t droppedTooBig = 0;
    std::int64_t droppedDuringStart = 0;
    std::int64_t droppedAfterStop = 0;
    std::int64_t keyFrames = 0;
    std::int64_t nullFlags = 0;
    std::int64_t corrupt = 0;
    std::int64_t otherFlags = 0;
    std::int64_t skipped = 0;
    std::int64_t damaged = 0;
    std::int64_t repeatsDropped = 0;
    std::int64_t skippedBeforeStart = 0;  // by its connector, before the start
    bool stampSummary = false;            // capture-time stamps: a summary was traced
    bool stampModel = false;              // ... by the stamp model (streams), with re-anchors
    std::int64_t reanchorCount = 0;
    std::int64_t stampedOnArrival = 0;    // capture time unknown: stamped on arrival
    std::vector<StampReanchor> reanchors;
    std::vector<Outage> outages;          // within the acquisition, in order
    double streamRateHz = 0.0;            // the stream's own, as opened last; 0 unknown
    double measuredRateHz = 0.0;          // measured by the driver; 0 unknown
    std::string cause;                    // why its camera could not be opened; empty: none known
    bool reportedNotAvailable = false;    // the driver said its system is not available

    // Outage time in ticks.
    std::int64_t OutageTicks() const;
};

class DriverTrace {
public:
    // One trace line, with the host clock's time it was traced. Any thread.
    void OnTrace(bool error, const std::string& source, const std::string& text, std::int64_t now);
    // One message of the driver to the host. Any thread.
    void OnMessage(const std::string& text);

    // What the trace said about a channel among all of its configuration.
    // Outages are cut to [start, stop] (host ticks; stop 0: open ended at the
    // last line).
    ChannelFacts FactsFor(const ChannelInfo& channel, const std::vector<ChannelInfo>& all,
                          std::int64_t start, std::int64_t stop) const;

    // The last reason the host library gave for a configuration it could not
    // load or save ("cannot load the configuration: ..."), cleared by taking it.
    std::string TakeConfigurationFault();

private:
    struct Event {
        TraceFact fact;
        std::int64_t time = 0;
    };
    mutable std::mutex mutex_;
    std::vector<Event> events_;               // guarded by mutex_
    std::vector<std::string> notAvailable_;   // names, guarded by mutex_
    std::string configurationFault_;          // guarded by mutex_
};

}  // namespace vacq
