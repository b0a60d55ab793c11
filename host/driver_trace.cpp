/*
 * Turns the driver's trace text into facts and sums them up per channel. OnTrace parses a driver
 * line outside the lock and stores it, if recognised, in order of arrival; OnMessage keeps the
 * names reported as not available. FactsFor later walks the stored events from first to last,
 * matches names and packet ids, and follows losses and returns to build the outages. The parsers
 * look for fixed wording, so a line reworded in the driver ends as Kind::None and is dropped
 * silently. One mutex guards all stored state, as lines may still arrive during a query.
 */
#include "host/driver_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "resources/string_table.h"

namespace vacq {
namespace {

constexpr std::string_view kLoadPrefix = "Load: ";
constexpr std::string_view kSavePrefix = "Save: ";
constexpr const char* kHostLibrarySource = "QuorApi";
constexpr const char* kDriverSource = "Video";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Reads whole numbers separated by the given words: "12 - transmitted 10" with
// the words {" - transmitted "}. False unless the text is exactly that.
bool ReadNumbers(std::string_view text, std::initializer_list<std::string_view> separators, std::int64_t* values) {
    // The array needs room for one value more than there are separators. Values are written as
    // they are read, so after a false result some may already be overwritten.
    std::size_t at = 0;
    std::size_t index = 0;
    auto number = [&](std::int64_t* value) {
        // Takes the run of digits and minus signs at this place; when it reaches the end of the
        // text, substr cuts the huge count to what is left. A run such as "1-2" passes here but
        // fails below, where strtoll stops before its end.
        const std::string digits(text.substr(at, text.find_first_not_of("-0123456789", at) - at));
        if (digits.empty() || digits == "-") return false;
        char* end = nullptr;
        *value = std::strtoll(digits.c_str(), &end, 10);
        at += digits.size();
        return end != nullptr && *end == '\0';
    };
    if (!number(&values[index++])) return false;
    for (std::string_view separator : separators) {
        if (text.substr(at, separator.size()) != separator) return false;
        at += separator.size();
        if (!number(&values[index++])) return false;
    }
    // Text left over makes the whole line fail: "12 - transmitted 10 x" is refused.
    return at == text.size();
}

// Reads up to the first space, so "25.000000 Hz" gives 25.0. Text that is no number gives 0, which
// ChannelFacts uses for an unknown rate.
double ReadRate(std::string_view text) {
    const std::string digits(text.substr(0, text.find(' ')));
    return std::strtod(digits.c_str(), nullptr);
}

// "'<name>' <marker>..." : the name and what follows the marker.
bool QuotedLine(std::string_view text, std::string_view marker, std::string* name, std::string_view* rest) {
    if (text.size() < 2 || text.front() != '\'') return false;
    const std::string quoted = "' " + std::string(marker);
    // The last match is taken, so a name that itself contains a quote and the marker stays whole.
    // A match at position 0 would use the opening quote as the closing one and is refused.
    const std::size_t at = text.rfind(quoted);
    if (at == std::string_view::npos || at < 1) return false;
    *name = std::string(text.substr(1, at - 1));
    *rest = text.substr(at + quoted.size());
    return true;
}

// "<name>: <marker>...": the name and what follows the marker.
bool NamedLine(std::string_view text, std::string_view marker, std::string* name, std::string_view* rest) {
    const std::string named = ": " + std::string(marker);
    // The whole marker is searched for, not the first colon, so a name may contain one: "yard:
    // gate: Video stream lost (" gives "yard: gate".
    const std::size_t at = text.find(named);
    if (at == std::string_view::npos || at == 0) return false;
    *name = std::string(text.substr(0, at));
    *rest = text.substr(at + named.size());
    return true;
}

// "PacketId(7)" at the start of text: 7, else -1.
std::int32_t PacketIdAt(std::string_view text, std::size_t* length) {
    // For "PacketId(7)" the closing bracket is at 10, so length becomes 11, just past it. On
    // failure length is left untouched, which is why the callers start it at 0.
    constexpr std::string_view kOpen = "PacketId(";
    if (text.substr(0, kOpen.size()) != kOpen) return -1;
    const std::size_t close = text.find(')', kOpen.size());
    if (close == std::string_view::npos) return -1;
    const std::string digits(text.substr(kOpen.size(), close - kOpen.size()));
    char* end = nullptr;
    const long id = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || end == nullptr || *end != '\0') return -1;
    *length = close + 1;
    return static_cast<std::int32_t>(id);
}

// Tries the quoted forms one after the other. A branch whose condition includes the numbers lets
// the next one try when they do not fit; a branch entered on its marker alone ends the search and
// may leave kind at None.
TraceFact ParseQuoted(std::string_view text) {
    TraceFact fact;
    std::string_view rest;
    using Kind = TraceFact::Kind;
    // "'gate' received 12 - transmitted 10 - dropped total 2" fills values with 12, 10 and 2.
    if (QuotedLine(text, "received ", &fact.name, &rest) &&
        ReadNumbers(rest, {" - transmitted ", " - dropped total "}, fact.values)) {
        fact.kind = Kind::Received;
    } else if (QuotedLine(text, "dropped: too big (> ", &fact.name, &rest)) {
        // "524288 Byte) 0 - during start 63 - after stop 0"
        const std::size_t at = rest.find(" Byte) ");
        // Skips the size limit and the seven characters of " Byte) "; the sample line gives the
        // values 0, 63 and 0.
        if (at != std::string_view::npos &&
            ReadNumbers(rest.substr(at + 7), {" - during start ", " - after stop "}, fact.values)) {
            fact.kind = Kind::Dropped;
        }
    } else if (QuotedLine(text, "packet flags: key frame ", &fact.name, &rest) &&
               ReadNumbers(rest, {" - null ", " - corrupt ", " - other ", " - skipped "}, fact.values)) {
        fact.kind = Kind::PacketFlags;
    } else if (QuotedLine(text, "damaged pictures ", &fact.name, &rest) &&
               ReadNumbers(rest, {" - repeated pictures dropped "}, fact.values)) {
        fact.kind = Kind::Damage;
    } else if (QuotedLine(text, "time stamps: capture time - pictures without one, stamped when handed on: ",
                          &fact.name, &rest) &&
               ReadNumbers(rest, {}, fact.values)) {
        fact.kind = Kind::LocalStampSummary;
    } else if (QuotedLine(text, "time stamps: capture time, ", &fact.name, &rest)) {
        // "source ..., frames 301, re-anchors 300, stamped on arrival 0, ..."
        const auto field = [&](std::string_view label, std::int64_t* value) {
            // The number ends at the next comma or at the end of the text, so other fields may
            // stand between the wanted ones. The sample line gives 301, 300 and 0; a summary
            // lacking one of the three is not kept.
            const std::size_t at = rest.find(label);
            if (at == std::string_view::npos) return false;
            std::string_view number = rest.substr(at + label.size());
            number = number.substr(0, number.find(','));
            return ReadNumbers(number, {}, value);
        };
        if (field(", frames ", &fact.values[0]) && field(", re-anchors ", &fact.values[1]) &&
            field(", stamped on arrival ", &fact.values[2])) {
            fact.kind = Kind::StampSummary;
        }
    } else if (QuotedLine(text, "stamps re-anchored at frame ", &fact.name, &rest)) {
        // The first ": " ends the frame number, so the reason may contain colons itself: "42: gap:
        // 3 s" gives frame 42 and "gap: 3 s".
        const std::size_t colon = rest.find(": ");
        if (colon != std::string_view::npos && ReadNumbers(rest.substr(0, colon), {}, fact.values)) {
            fact.kind = Kind::Reanchor;
            fact.text = std::string(rest.substr(colon + 2));
        }
    } else if (text.size() > 1 && text.front() == '\'') {
        // "'<name>' PacketId(3): the stream has ended: <why>"
        const std::size_t quote = text.find("' PacketId(");
        std::size_t length = 0;
        if (quote != std::string_view::npos) {
            // Two characters, the quote and the space, lie before "PacketId(". When the id cannot
            // be read, length stays 0 and id is -1, which refuses the line below.
            const std::int32_t id = PacketIdAt(text.substr(quote + 2), &length);
            const std::string_view after = text.substr(quote + 2 + length);
            constexpr std::string_view kEnded = ": the stream has ended: ";
            if (id >= 0 && after.substr(0, kEnded.size()) == kEnded) {
                fact.kind = Kind::StreamEnded;
                fact.name = std::string(text.substr(1, quote - 1));
                fact.packetId = id;
                fact.text = std::string(after.substr(kEnded.size()));
            }
        }
    }
    // QuotedLine may have set the name before a later check failed; a None fact carries no name.
    if (fact.kind == Kind::None) fact.name.clear();
    return fact;
}

// Handles lines whose name stands unquoted before a colon: connector lines and, with a packet id,
// the opening of a channel's stream.
TraceFact ParseNamed(std::string_view text) {
    using Kind = TraceFact::Kind;
    TraceFact fact;
    std::string_view rest;
    constexpr std::string_view kSkipped = " video packets received before the start of the acquisition were skipped";
    // Here the number stands between the name and the fixed words, so the line is matched from its
    // end. "gate: 12 video packets ..." leaves the head "gate: 12", whose last ": " parts the name
    // from the number.
    if (EndsWith(text, kSkipped)) {
        const std::string_view head = text.substr(0, text.size() - kSkipped.size());
        const std::size_t colon = head.rfind(": ");
        if (colon != std::string_view::npos && colon > 0 && ReadNumbers(head.substr(colon + 2), {}, fact.values)) {
            fact.kind = Kind::SkippedBeforeStart;
            fact.name = std::string(head.substr(0, colon));
        }
        return fact;
    }
    if (NamedLine(text, "No video packet for ", &fact.name, &rest)) {
        constexpr std::string_view kTail = " ms although the stream is open; opening it again";
        // The tail must match too, so that only the number is left: "5000 ms although ..." gives
        // 5000. FactsFor uses it to date the following loss back.
        if (EndsWith(rest, kTail) && ReadNumbers(rest.substr(0, rest.size() - kTail.size()), {}, fact.values)) {
            fact.kind = Kind::Stall;
        }
    } else if (NamedLine(text, "Video stream lost (", &fact.name, &rest)) {
        constexpr std::string_view kTail = "); opening it again";
        if (EndsWith(rest, kTail)) {
            fact.kind = Kind::Lost;
            fact.text = std::string(rest.substr(0, rest.size() - kTail.size()));
        }
    } else if (NamedLine(text, "Video stream open again after ", &fact.name, &rest)) {
        fact.kind = Kind::Back;
    } else if (NamedLine(text, "Video stream opened during the acquisition after ", &fact.name, &rest)) {
        fact.kind = Kind::OpenedLate;
    } else if (NamedLine(text, "Video stream: frame rate determined by reading ", &fact.name, &rest)) {
        // "21 frames: 25.000000 Hz - failed calls ..."
        const std::size_t at = rest.find(" frames: ");
        // Nine characters, " frames: ", lie between the frame count and the rate. The count itself
        // is not kept.
        if (at != std::string_view::npos) {
            fact.kind = Kind::MeasuredRate;
            fact.rateHz = ReadRate(rest.substr(at + 9));
        }
    } else if (NamedLine(text, "Error 0x", &fact.name, &rest)) {
        // "CECFCB08 (-825242872) in avformat_open_input(rtsp://...): Server returned 401 ..."
        constexpr std::string_view kOpen = " in avformat_open_input(";
        constexpr std::string_view kInfo = " in avformat_find_stream_info(): ";
        // The error text follows the URL: the last "): " ends the URL.
        const std::size_t open = rest.find(kOpen);
        const std::size_t info = rest.find(kInfo);
        if (open != std::string_view::npos) {
            const std::size_t end = rest.rfind("): ");
            // The closing bracket must come after the opening one of the call; an empty URL is
            // allowed. The URL goes along because its scheme helps to choose the cause.
            if (end != std::string_view::npos && end >= open + kOpen.size()) {
                fact.kind = Kind::OpenFailure;
                fact.text = CauseOfOpenFailure(rest.substr(open + kOpen.size(), end - open - kOpen.size()),
                                               rest.substr(end + 3));
            }
        } else if (info != std::string_view::npos) {
            fact.kind = Kind::OpenFailure;
            fact.text = CauseOfOpenFailure("", rest.substr(info + kInfo.size()));
        }
    } else if (NamedLine(text, "The stream has no video track with a known codec", &fact.name, &rest) &&
               rest.empty()) {
        fact.kind = Kind::OpenFailure;
        fact.text = "no video track with a known codec";
    } else if (NamedLine(text, "No video arrived while the stream was opened", &fact.name, &rest)) {
        fact.kind = Kind::OpenFailure;
        fact.text = "no video in the stream";
    } else if (NamedLine(text, "PacketId(", &fact.name, &rest)) {
        // "<channel>: PacketId(3) - Video stream opened: ..., frame rate 25.000000 Hz"
        std::size_t length = 0;
        // The match has already consumed "PacketId(", so the id is read again from the text, past
        // the name and its ": ".
        const std::string_view id = text.substr(fact.name.size() + 2);
        fact.packetId = PacketIdAt(id, &length);
        constexpr std::string_view kOpened = " - Video stream opened: ";
        constexpr std::string_view kRate = ", frame rate ";
        const std::string_view after = id.substr(length);
        // The last match is taken, so the same words earlier in the stream's description do not
        // disturb the rate.
        const std::size_t rate = after.rfind(kRate);
        if (fact.packetId >= 0 && after.substr(0, kOpened.size()) == kOpened && rate != std::string_view::npos) {
            fact.kind = Kind::StreamOpened;
            fact.rateHz = ReadRate(after.substr(rate + kRate.size()));
        }
    }
    // A branch may have set the name or the id before a later check failed; a None fact keeps
    // neither.
    if (fact.kind == Kind::None) {
        fact.name.clear();
        fact.packetId = -1;
    }
    return fact;
}

}  // namespace

TraceFact ParseTraceLine(std::string_view text) {
    // The first character decides between the two forms: a name in quotes, or a name followed by a
    // colon.
    if (!text.empty() && text.front() == '\'') return ParseQuoted(text);
    return ParseNamed(text);
}

std::string CauseOfOpenFailure(std::string_view url, std::string_view error) {
    const auto has = [&](std::string_view part) { return Contains(error, part); };
    if (has("401") || has("Unauthorized") || has("authorization failed")) return "authentication refused";
    if (has("403") || has("Forbidden")) return "access refused by the server (403 Forbidden)";
    if (has("404") || has("Not Found")) return "no such stream on the server (404 Not Found)";
    if (has("Connection refused")) return "connection refused";
    if (has("No route to host") || has("Network is unreachable") || has("Host is unreachable")) return "no route";
    if (has("timed out")) return "no answer (timed out)";
    // A UDP input that never received a datagram ends its opening with an
    // input error (or the driver's time-out interrupting it).
    if (url.substr(0, 6) == "udp://" && (has("Input/output error") || has("Immediate exit requested"))) {
        return "nothing received";
    }
    if (has("Immediate exit requested")) return "no answer (timed out)";
    if (has("Invalid data found")) return "not a stream FFmpeg can read (invalid data)";
    // FFmpeg's own words: an error text, never a URL.
    std::string words(error.substr(0, 120));
    while (!words.empty() && (words.back() == ' ' || words.back() == '\n')) words.pop_back();
    // An error that matched nothing above is shown in its own words, at most 120 bytes of them; an
    // empty one gets a fixed phrase, so the cause is never empty.
    return words.empty() ? "cannot be opened" : words;
}

std::int64_t ChannelFacts::OutageTicks() const {
    std::int64_t ticks = 0;
    // An outage that ends before it starts counts as 0 instead of shortening the total.
    for (const Outage& outage : outages) ticks += std::max<std::int64_t>(0, outage.end - outage.start);
    return ticks;
}

// A host library line counts only when it is an error with a known prefix, and its fault then
// replaces an earlier one. Driver lines are parsed whatever their error flag.
void DriverTrace::OnTrace(bool error, const std::string& source, const std::string& text, std::int64_t now) {
    if (source == kHostLibrarySource) {
        if (!error) return;
        const std::string_view line(text);
        std::string fault;
        if (line.substr(0, kLoadPrefix.size()) == kLoadPrefix) {
            fault = "cannot load the configuration: " + std::string(line.substr(kLoadPrefix.size()));
        } else if (line.substr(0, kSavePrefix.size()) == kSavePrefix) {
            fault = "cannot save the configuration: " + std::string(line.substr(kSavePrefix.size()));
        } else {
            return;
        }
        std::lock_guard lock(mutex_);
        configurationFault_ = std::move(fault);
        return;
    }
    if (source != kDriverSource) return;
    // Parsing needs no shared state, so it is done before the lock and other tracing threads wait
    // only for the push.
    TraceFact fact = ParseTraceLine(text);
    if (fact.kind == TraceFact::Kind::None) return;
    std::lock_guard lock(mutex_);
    // The stored order is the order in which threads got the lock. FactsFor relies on it to pair
    // losses with returns.
    events_.push_back({std::move(fact), now});
}

void DriverTrace::OnMessage(const std::string& text) {
    // "<system or channel name>: System is not available"
    const std::string tail = std::string(": ") + resources::LoadString(resources::IDS_SYSTEM_NOT_AVAILABLE);
    // The tail comes from the string table, so the match follows the text there. A message with
    // nothing before the tail names nobody and is ignored.
    if (!EndsWith(text, tail) || text.size() == tail.size()) return;
    std::lock_guard lock(mutex_);
    notAvailable_.push_back(text.substr(0, text.size() - tail.size()));
}

std::string DriverTrace::TakeConfigurationFault() {
    std::lock_guard lock(mutex_);
    std::string fault = std::move(configurationFault_);
    // A moved-from string has an unspecified value; clearing it makes the next call return an
    // empty fault.
    configurationFault_.clear();
    return fault;
}

// Builds the facts afresh from all stored events and changes none, so it can be asked again as
// lines arrive. The times limit only the outages; counts are added up whatever the time of their
// line. The list must include the channel itself, since a name counts as shared when it is found
// more than once.
ChannelFacts DriverTrace::FactsFor(const ChannelInfo& channel, const std::vector<ChannelInfo>& all,
                                   std::int64_t start, std::int64_t stop) const {
    using Kind = TraceFact::Kind;
    ChannelFacts facts;
    const auto shared = [&](const std::string& name, std::string ChannelInfo::*field) {
        return std::count_if(all.begin(), all.end(), [&](const ChannelInfo& other) { return other.*field == name; }) > 1;
    };
    const bool channelNameShared = shared(channel.name, &ChannelInfo::name);
    // An empty connector name is treated as shared, but byConnector is false for it, so it neither
    // collects connector lines nor marks the channel unattributed.
    const bool connectorNameShared =
        channel.connectorName.empty() || shared(channel.connectorName, &ChannelInfo::connectorName);

    // Held for the whole walk, so no push can move the events under the loop; tracing threads wait
    // meanwhile.
    std::lock_guard lock(mutex_);
    for (const std::string& name : notAvailable_) {
        if (name == channel.systemName || name == channel.name) facts.reportedNotAvailable = true;
    }

    // The connector's opening and losses, in the order they were traced.
    // Plain values beside flags: GCC takes optionals here for uninitialised.
    std::int64_t silenceTicks = 0;  // of a stall just traced
    // These two describe the loss still open: Lost or StreamEnded sets them, and Back or the end
    // of the walk closes it.
    bool lost = false;
    std::int64_t lostAt = 0;
    // At least 1, so that a coarse clock does not turn a stall's length into 0. A frequency of
    // 10,000,000 gives 10,000 ticks per millisecond.
    const std::int64_t ticksPerMs = std::max<std::int64_t>(1, CQuorNode::GetTimeStampFrequency() / 1000);
    // The latest time of any event, other channels' included. It is kept as a maximum because
    // events stored by several threads need not be in order of time.
    std::int64_t lastTime = start;
    auto addOutage = [&](std::int64_t from, std::int64_t to, bool back) {
        // Only the part within the acquisition counts.
        if (stop > 0) to = std::min(to, stop);
        // With start 100 and stop 500, an outage from 50 to 300 becomes 100 to 300, while one from
        // 520 to 600 becomes empty and is left out.
        from = std::max(from, start);
        if (to > from) facts.outages.push_back({from, to, back});
    };

    for (const Event& event : events_) {
        const TraceFact& fact = event.fact;
        lastTime = std::max(lastTime, event.time);
        const bool byChannelName = fact.name == channel.name;
        const bool byPacketId = fact.packetId >= 0 && fact.packetId == channel.packetId;
        const bool byConnector = !channel.connectorName.empty() && fact.name == channel.connectorName;
        // A line with a packet id is let through even if the name is shared, because the id tells
        // the channels apart.
        if (byChannelName && channelNameShared && fact.packetId < 0) {
            facts.unattributed = true;
            continue;
        }
        // Lines of a connector that several channels use are left out for each of them, and the
        // flag lets the caller say so.
        if (byConnector && connectorNameShared) {
            facts.unattributed = true;
            continue;
        }
        switch (fact.kind) {
        case Kind::Received:
            if (!byChannelName) break;
            // Tells counts that were traced as zero from counts that never arrived. The counts are
            // added, so several summaries of one channel accumulate.
            facts.statistics = true;
            facts.received += fact.values[0];
            facts.transmitted += fact.values[1];
            facts.droppedTotal += fact.values[2];
            break;
        case Kind::Dropped:
            if (!byChannelName) break;
            facts.droppedTooBig += fact.values[0];
            facts.droppedDuringStart += fact.values[1];
            facts.droppedAfterStop += fact.values[2];
            break;
        case Kind::PacketFlags:
            if (!byChannelName) break;
            facts.keyFrames += fact.values[0];
            facts.nullFlags += fact.values[1];
            facts.corrupt += fact.values[2];
            facts.otherFlags += fact.values[3];
            facts.skipped += fact.values[4];
            break;
        case Kind::Damage:
            if (!byChannelName) break;
            facts.damaged += fact.values[0];
            facts.repeatsDropped += fact.values[1];
            break;
        case Kind::StampSummary:
            if (!byChannelName) break;
            facts.stampSummary = true;
            facts.stampModel = true;
            facts.reanchorCount += fact.values[1];
            facts.stampedOnArrival += fact.values[2];
            break;
        case Kind::LocalStampSummary:
            if (!byChannelName) break;
            // stampModel stays untouched here, so these stamps can be told from those of the
            // model, which have re-anchors.
            facts.stampSummary = true;
            facts.stampedOnArrival += fact.values[0];
            break;
        case Kind::Reanchor:
            if (byChannelName) {
                facts.reanchors.push_back({event.time, static_cast<std::uint64_t>(fact.values[0]), fact.text});
            }
            break;
        case Kind::StreamOpened:
            // The id decides, not the name, so channels of the same name keep their own rates. The
            // last opening wins.
            if (byPacketId) facts.streamRateHz = fact.rateHz;
            break;
        case Kind::StreamEnded:
            // A local camera's stream does not come back.
            if (byPacketId && !lost) {
                lost = true;
                lostAt = event.time;
            }
            break;
        case Kind::SkippedBeforeStart:
            if (byConnector) facts.skippedBeforeStart += fact.values[0];
            break;
        case Kind::MeasuredRate:
            if (byConnector) facts.measuredRateHz = fact.rateHz;
            break;
        case Kind::OpenFailure:
            // The last cause traced wins, and a later successful opening does not clear it.
            if (byConnector) facts.cause = fact.text;
            break;
        case Kind::Stall:
            // Kept for the Lost line that may follow: 5000 ms at 10,000 ticks each are 50,000,000
            // ticks.
            if (byConnector) silenceTicks = fact.values[0] * ticksPerMs;
            break;
        case Kind::Lost:
            if (!byConnector) break;
            // A loss declared after a silence began with that silence.
            if (!lost) {
                // After 50,000,000 ticks of silence, a Lost line at 90,000,000 dates the loss to
                // 40,000,000. Further Lost lines before the return leave that start alone.
                lost = true;
                lostAt = event.time - silenceTicks;
            }
            // Used up now; otherwise a later loss without a stall of its own would be dated back
            // too.
            silenceTicks = 0;
            break;
        case Kind::Back:
            if (!byConnector) break;
            // A return without a known loss adds no outage.
            if (lost) addOutage(lostAt, event.time, true);
            lost = false;
            break;
        case Kind::OpenedLate:
            // Away at the start, there from now on.
            if (byConnector) addOutage(start, event.time, true);
            break;
        case Kind::None:
            break;
        }
    }
    // Still away at the end: the outage runs to stop, or to the latest traced time when stop is 0,
    // and is marked as not back.
    if (lost) addOutage(lostAt, stop > 0 ? stop : lastTime, false);
    return facts;
}

}  // namespace vacq
