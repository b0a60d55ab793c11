/*
 * Collects what a running acquisition delivers and says, and offers it to live viewers as pictures
 * and as JSON figures. Offer takes each hand-off: it records a sample and counters without a lock,
 * then, if anyone watches, publishes a picture or leaves a key frame for the worker thread, which
 * converts it to JPEG and publishes it. Each publication rings an eventfd doorbell that a client
 * loop can wait on. Camera states come from three sources that all go through MoveTo: arriving
 * pictures, the driver's trace lines, and the silence FiguresJson notices.
 */
#include "host/live_hub.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "host/live_keyframes.h"
#include "platform/win32/types.h"
#include "video_acquisition/driver.h"

namespace vacq {
namespace {

// The window the rate is measured over.
constexpr std::int64_t kRateWindowMs = 5000;

std::int64_t Now() {
    std::int64_t now = 0;
    (void)CQuorNode::GetTimeStamp(&now);
    return now;
}

// Whole ticks per millisecond, at least 1 so that it can serve as a divisor: a clock of 10,000,000
// ticks per second gives 10,000.
std::int64_t TicksPerMs() { return std::max<std::int64_t>(CQuorNode::GetTimeStampFrequency() / 1000, 1); }

// value with at most decimals digits after the point (its nearest double,
// which JSON writes as that short number).
double Round(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// "PacketId(N): <what>...": N when the line begins so.
bool PacketLine(const std::string& text, const char* what, std::int32_t* packetId) {
    int length = 0;
    // sscanf already returns 1 once the number is read, even if "): " does not follow. %n is
    // reached only when it does, so a length still 0 means the line has another form. For
    // "PacketId(7): GOP not passed" length is 13, where the comparison with what begins.
    if (std::sscanf(text.c_str(), "PacketId(%" SCNd32 "): %n", packetId, &length) != 1 || length == 0) return false;
    return text.compare(static_cast<std::size_t>(length), std::strlen(what), what) == 0;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

const char* SeverityWord(std::int32_t severity) {
    switch (severity) {
        case MS_ERROR: return "error";
        case MS_WARNING: return "warning";
        case MS_INFORMATION: return "information";
        default: return "other";
    }
}

const char* PhaseName(LivePhase phase) {
    switch (phase) {
        case LivePhase::Initialised: return "initialised";
        case LivePhase::Acquiring: return "acquiring";
        case LivePhase::Stopped: return "stopped";
    }
    return "stopped";
}

// The parts of a packet's path the host's channel list leaves out.
struct Ancestry {
    std::string systemName;
    std::vector<std::string> connectorNames;
    std::string cause;
    bool captureStamps = false;
};

// Walks the tree depth first with path holding the nodes from the root down to the current one.
// Each call pushes its node and pops it before returning, so a packet finds exactly its own
// ancestors, and itself, on the path. Results are keyed by packet id; a repeated id overwrites the
// earlier entry.
void CollectAncestry(const CNode& node, std::vector<const CNode*>* path, std::map<std::int32_t, Ancestry>* out) {
    path->push_back(&node);
    if (const auto* packet = dynamic_cast<const CPacket*>(&node)) {
        Ancestry ancestry;
        for (const CNode* above : *path) {
            if (dynamic_cast<const CSystem*>(above) != nullptr) ancestry.systemName = above->GetName();
            if (dynamic_cast<const CConnector*>(above) != nullptr) ancestry.connectorNames.push_back(above->GetName());
            // The highest node that failed says why: a system that could not
            // be initialised leaves its channels untouched.
            if (ancestry.cause.empty() && above->GetStatusCode() == kErrorStatusCode) {
                ancestry.cause = above->GetStatusText().empty() ? "status " + std::to_string(kErrorStatusCode)
                                                                : above->GetStatusText();
            }
        }
        if (const auto* quor = dynamic_cast<const CQuorNode*>(&node)) {
            VARIANT stamps(VT_UI1);
            // A channel without the parameter, or with a value other than 1, counts as stamped on
            // arrival.
            ancestry.captureStamps = SUCCEEDED(quor->ReadParameter("timeStamps", &stamps)) && stamps.bVal == 1;
        }
        (*out)[static_cast<std::int32_t>(packet->GetId())] = ancestry;
    }
    for (std::uint16_t i = 0; i < node.GetChildNodeCount(); ++i) {
        if (const CNode* child = node.GetChildNode(i)) CollectAncestry(*child, path, out);
    }
    path->pop_back();
}

}  // namespace

// Joins two walks of the same tree by packet id: ListChannels gives the channel data,
// CollectAncestry the names above it and the reason for a failure. The cause is filled in only for
// a channel that is not available, with a general sentence when no node on its path carries the
// error status.
std::vector<LiveChannelSetup> LiveChannelsOf(const CNode& root) {
    std::map<std::int32_t, Ancestry> ancestries;
    std::vector<const CNode*> path;
    CollectAncestry(root, &path, &ancestries);
    std::vector<LiveChannelSetup> channels;
    for (ChannelInfo& info : ListChannels(root)) {
        LiveChannelSetup setup;
        const Ancestry& ancestry = ancestries[info.packetId];
        setup.systemName = ancestry.systemName;
        setup.connectorNames = ancestry.connectorNames;
        setup.captureStamps = ancestry.captureStamps;
        if (!info.available) setup.cause = ancestry.cause.empty() ? "its system could not be initialised" : ancestry.cause;
        // Moved last, because the packet id and the available flag are read from info above.
        setup.info = std::move(info);
        channels.push_back(std::move(setup));
    }
    return channels;
}

const char* CameraStateName(CameraState state) {
    switch (state) {
        case CameraState::Inactive: return "inactive";
        case CameraState::NotAvailable: return "not available";
        case CameraState::Opening: return "opening";
        case CameraState::Delivering: return "delivering";
        case CameraState::Lost: return "lost";
    }
    return "lost";
}

LiveHub::LiveHub(std::vector<LiveChannelSetup> channels)
    : doorbell_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    for (LiveChannelSetup& setup : channels) {
        auto channel = std::make_unique<Channel>();
        channel->motion = setup.info.dataType == VACQ_DATA_TYPE_MOTION;
        // Inactive wins over not available. Both are final: the transitions made here start from
        // Opening, Delivering or Lost, so such a channel keeps its state and its cause for the
        // life of the hub.
        channel->state = !setup.info.active      ? CameraState::Inactive
                         : !setup.info.available ? CameraState::NotAvailable
                                                 : CameraState::Opening;
        channel->stateCause = setup.cause;
        channel->setup = std::move(setup);
        channels_.push_back(std::move(channel));
    }
}

LiveHub::~LiveHub() { Stop(); }

// Fails when the eventfd could not be made. The worker thread is needed for motion channels alone,
// since single pictures are published straight from Offer; with none, or with the thread already
// running, there is nothing to start.
bool LiveHub::Start() {
    if (!doorbell_) return false;
    const bool anyMotion = std::any_of(channels_.begin(), channels_.end(),
                                       [](const auto& channel) { return channel->motion; });
    if (!anyMotion || keyFrameWorker_.IsRunning()) return true;
    return keyFrameWorker_.Start([this](const platform::StopToken& stop) { KeyFrameLoop(stop); });
}

// Waits without limit for the worker to end. The destructor relies on this, because the thread
// works on channels_ through this.
void LiveHub::Stop() { (void)keyFrameWorker_.Stop(INFINITE); }

LiveHub::Channel* LiveHub::ChannelOfPacket(std::int32_t packetId) {
    const int index = IndexOf(packetId);
    return index < 0 ? nullptr : channels_[static_cast<std::size_t>(index)].get();
}

// A linear search without a lock, possible because channels_ is filled in the constructor and not
// changed afterwards. Indices therefore stay valid too. An unknown packet gives -1.
int LiveHub::IndexOf(std::int32_t packetId) const {
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i]->setup.info.packetId == packetId) return static_cast<int>(i);
    }
    return -1;
}

std::int32_t LiveHub::PacketIdAt(std::size_t index) const { return channels_.at(index)->setup.info.packetId; }

// Changes the state only if it still is from, and returns false otherwise, so callers may act on a
// state they read earlier. State and cause change under textMutex, which keeps the two matched for
// OnDriverTrace. Callers must not hold that mutex.
bool LiveHub::MoveTo(Channel& channel, CameraState from, CameraState to, const std::string& cause) {
    std::lock_guard lock(channel.textMutex);
    if (!channel.state.compare_exchange_strong(from, to)) return false;
    // One outage lasts from the loss to the next picture, however often the
    // driver opens the stream and loses it again meanwhile.
    if (to == CameraState::Lost && !channel.inOutage) {
        channel.inOutage = true;
        channel.outages.fetch_add(1);
    }
    if (to == CameraState::Delivering) channel.inOutage = false;
    if (to == CameraState::Lost) channel.picturesSinceLost.store(0);
    channel.stateCause = cause;
    channel.causeSeenByHost = false;
    return true;
}

// Called with a packet's data as the driver hands it on. Figures and state are updated for every
// readable hand-off; the bytes are copied only when someone watches. Nothing keeps a pointer to
// the caller's memory after the return. Packets that are not in the channel list are ignored.
void LiveHub::Offer(std::int32_t packetId, const std::int64_t* timeStamp, const std::int32_t* dataSize,
                    const void* data) noexcept {
    Channel* channel = ChannelOfPacket(packetId);
    if (channel == nullptr) return;
    if (timeStamp == nullptr || dataSize == nullptr || data == nullptr || *dataSize < 0) {
        channel->unreadable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::int32_t frames = 1;
    const GopFrameEntry* keyFrame = nullptr;
    if (channel->motion) {
        const auto* gop = static_cast<const GopDescriptor*>(data);
        // A group with a negative count, or with frames but no entries, is unreadable. An empty
        // group passes: it counts as a hand-off with 0 frames and has no key frame to show.
        if (gop->frameCount < 0 || (gop->frameCount > 0 && gop->entries == nullptr)) {
            channel->unreadable.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        frames = gop->frameCount;
        // The first entry is what the worker gets to convert. If it has no bytes the group still
        // counts in the figures, but no new picture comes of it.
        if (frames > 0 && gop->entries[0].size > 0 && gop->entries[0].data != nullptr) keyFrame = &gop->entries[0];
    }
    const std::int64_t arrival = Now();

    // The sample for the figures: written under its own sequence, so that a
    // reader never takes half of one for a whole. A reader that sees one of
    // the new fields (release, acquire) sees the cleared index after it.
    const std::uint64_t number = channel->samples.fetch_add(1, std::memory_order_relaxed);
    Sample& sample = channel->ring[number % kRingSize];
    sample.index.store(0, std::memory_order_relaxed);
    sample.timeStamp.store(*timeStamp, std::memory_order_release);
    sample.arrival.store(arrival, std::memory_order_release);
    sample.frames.store(frames, std::memory_order_release);
    sample.index.store(number + 1, std::memory_order_release);

    channel->handOffs.fetch_add(1, std::memory_order_relaxed);
    channel->frames.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
    channel->bytes.fetch_add(static_cast<std::uint64_t>(*dataSize), std::memory_order_relaxed);
    channel->lastArrival.store(arrival, std::memory_order_relaxed);
    // The value may be out of date by the time it is used; MoveTo then finds another state and
    // changes nothing.
    const CameraState state = channel->state.load(std::memory_order_relaxed);
    try {
        // A lost camera delivers again with its second picture: when the
        // driver gives up on a stream it may still hand on the picture its
        // decoder held back, and that one alone is no recovery.
        if (state == CameraState::Opening ||
            (state == CameraState::Lost && channel->picturesSinceLost.fetch_add(1) + 1 >= 2)) {
            (void)MoveTo(*channel, state, CameraState::Delivering, "");
        }
        // Comes after the figures and the state, which must go on without viewers; only the
        // copying and converting below is saved.
        if (viewers_.load(std::memory_order_relaxed) == 0) return;
        if (!channel->motion) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            Publish(*channel, std::vector<std::uint8_t>(bytes, bytes + *dataSize), *timeStamp);
        } else if (keyFrame != nullptr) {
            // The copy is made before the lock is taken, so that the lock covers just a pointer
            // swap. There is one place per channel: a newer key frame replaces one the worker has
            // not fetched, so a slow conversion skips pictures instead of building a queue.
            auto made = std::make_shared<KeyFrame>();
            made->bytes.assign(keyFrame->data, keyFrame->data + keyFrame->size);
            made->timeStamp = *timeStamp;
            std::shared_ptr<const KeyFrame> frame = std::move(made);
            {
                std::lock_guard lock(channel->slotMutex);
                channel->keyFrame.swap(frame);
            }
            keyFrameReady_.Set();
            // frame now holds the key frame before, if the thread never took it: freed here.
        }
    } catch (...) {
        // Out of memory: this picture is not shown; the recording goes on.
    }
}

// Reached from Offer for single pictures and from the worker for key frames. The sequence number
// is given under slotMutex and written before the swap makes the picture visible, so no reader
// sees a picture without its number.
void LiveHub::Publish(Channel& channel, std::vector<std::uint8_t> jpeg, std::int64_t timeStamp) {
    auto picture = std::make_shared<LivePicture>();
    picture->jpeg = std::move(jpeg);
    picture->timeStamp = timeStamp;
    std::shared_ptr<const LivePicture> old = picture;
    {
        std::lock_guard lock(channel.slotMutex);
        picture->sequence = channel.sequence.load(std::memory_order_relaxed) + 1;
        channel.latest.swap(old);
        // Stored after the swap: whoever sees the new number and then calls Latest gets that
        // picture or a later one.
        channel.sequence.store(picture->sequence, std::memory_order_release);
    }
    RingDoorbell();
    // old, the picture before, is freed here unless a client still sends it.
}

void LiveHub::RingDoorbell() {
    // Only the first ring since the last ClearDoorbell writes. Many pictures published before the
    // client loop wakes thus cost one system call and one wake-up.
    if (doorbellRung_.exchange(true)) return;
    const std::uint64_t one = 1;
    // A full counter (never in practice) leaves the doorbell readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(doorbell_.get(), &one, sizeof one);
}

void LiveHub::ClearDoorbell() {
    std::uint64_t count = 0;
    // Reading an eventfd sets its counter back to 0. The descriptor is non-blocking, so a call
    // without a ring before it returns at once.
    [[maybe_unused]] const ssize_t read = ::read(doorbell_.get(), &count, sizeof count);
    // Cleared after the read: a ring between the two finds it still rung and
    // does not write, and the caller looks at every slot after this returns.
    doorbellRung_.store(false);
}

// Null until the first picture has been published. The returned pointer keeps its picture alive
// while newer ones replace it, so the caller can send it without holding the lock. An index out of
// range throws.
std::shared_ptr<const LivePicture> LiveHub::Latest(std::size_t index) const {
    const Channel& channel = *channels_.at(index);
    std::lock_guard lock(channel.slotMutex);
    return channel.latest;
}

std::uint64_t LiveHub::LatestSequence(std::size_t index) const {
    return channels_.at(index)->sequence.load(std::memory_order_acquire);
}

// Each AddViewer needs its RemoveViewer, or Offer goes on copying pictures for nobody. The latest
// picture is not cleared when the last viewer leaves, so a new viewer may first get an old one
// until the next is published.
void LiveHub::AddViewer() { viewers_.fetch_add(1); }
void LiveHub::RemoveViewer() { viewers_.fetch_sub(1); }

void LiveHub::KeyFrameLoop(const platform::StopToken& stop) {
    // One converter per motion channel, made and used on this thread alone, which is why they need
    // no lock. Other channels keep a null entry and are skipped below.
    std::vector<std::unique_ptr<KeyFramePictures>> pictures(channels_.size());
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const ChannelInfo& info = channels_[i]->setup.info;
        if (channels_[i]->motion) pictures[i] = std::make_unique<KeyFramePictures>(info.codecId, info.extraData);
    }
    for (;;) {
        // The loop goes on only when the key frame event woke it; a stop request or any other
        // outcome ends the thread.
        if (platform::WaitAny(stop.StopEvent(), keyFrameReady_, INFINITE) != platform::Woken::Second) return;
        // Reset before the slots are looked at: a key frame stored during the pass sets the event
        // again and brings another pass. Resetting afterwards could lose that signal and leave the
        // frame lying until the next one.
        keyFrameReady_.Reset();
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            if (!pictures[i]) continue;
            Channel& channel = *channels_[i];
            std::shared_ptr<const KeyFrame> frame;
            {
                std::lock_guard lock(channel.slotMutex);
                // Takes the frame out and leaves the slot empty, so the conversion runs without
                // the lock and does not hold up Offer.
                frame.swap(channel.keyFrame);
            }
            if (!frame) continue;
            try {
                std::vector<std::uint8_t> jpeg = pictures[i]->ToJpeg(frame->bytes);
                // An empty result and an exception are both counted as not shown, and the loop
                // carries on with the next channel.
                if (jpeg.empty()) {
                    channel.keyFramesNotShown.fetch_add(1);
                } else {
                    Publish(channel, std::move(jpeg), frame->timeStamp);
                }
            } catch (...) {
                channel.keyFramesNotShown.fetch_add(1);
            }
        }
    }
}

LiveHub::Channel* LiveHub::ChannelNamed(const std::string& text) {
    // "'<channel name>' ...": the name that fits, if only one does.
    Channel* found = nullptr;
    for (const auto& channel : channels_) {
        const std::string& name = channel->setup.info.name;
        // The length check guarantees that the closing quote and the blank can be read. Two
        // channels of the same name give null, since the line could belong to either.
        if (text.size() > name.size() + 2 && text[0] == '\'' && text.compare(1, name.size(), name) == 0 &&
            text[name.size() + 1] == '\'' && text[name.size() + 2] == ' ') {
            if (found != nullptr) return nullptr;
            found = channel.get();
        }
    }
    return found;
}

LiveHub::Channel* LiveHub::ChannelOfConnector(const std::string& text) {
    // "<connector name>: ...": the channel below the connector, if only one fits.
    Channel* found = nullptr;
    for (const auto& channel : channels_) {
        for (const std::string& name : channel->setup.connectorNames) {
            if (StartsWith(text, name + ": ")) {
                // Several connectors above the same channel may fit, but a connector with two
                // channels gives null: the line does not say which of them it concerns.
                if (found != nullptr && found != channel.get()) return nullptr;
                found = channel.get();
            }
        }
    }
    return found;
}

// Reads state and counts out of the wording of the driver's trace. The forms are tried in a fixed
// order: connector name, packet id, quoted channel name. A line that fits none changes nothing, so
// a change in the driver's wording silently stops the matching figure.
void LiveHub::OnDriverTrace(const std::string& text) {
    if (Channel* channel = ChannelOfConnector(text)) {
        const std::string rest = text.substr(text.find(": ") + 2);
        static const std::string kLost = "Video stream lost (";
        static const std::string kSilent = "No video packet for ";
        static const std::string kAgain = "Video stream open again";
        if (StartsWith(rest, kLost) || StartsWith(rest, kSilent)) {
            // "...; opening it again" says what the driver does next, not why.
            const std::string cause = rest.substr(0, rest.find("; opening it again"));
            if (!MoveTo(*channel, CameraState::Delivering, CameraState::Lost, cause) &&
                !MoveTo(*channel, CameraState::Opening, CameraState::Lost, cause)) {
                // Lost already: the driver's first reason is better than the
                // host's "no picture for", and better than what follows it.
                std::lock_guard lock(channel->textMutex);
                if (channel->state.load() == CameraState::Lost && channel->causeSeenByHost) {
                    channel->stateCause = cause;
                    channel->causeSeenByHost = false;
                }
            }
        } else if (StartsWith(rest, kAgain)) {
            (void)MoveTo(*channel, CameraState::Lost, CameraState::Opening, "");
        }
        return;
    }
    std::int32_t packetId = 0;
    unsigned long long original = 0;
    int kept = 0;
    if (PacketLine(text, "Image not passed", &packetId) || PacketLine(text, "GOP not passed", &packetId)) {
        if (Channel* channel = ChannelOfPacket(packetId)) channel->dropped.fetch_add(1);
        return;
    }
    // For "original 40 -> 32" the count grows by 8. The comparison guards the unsigned
    // subtraction: a kept count that is not smaller, or is negative and becomes huge in the cast,
    // adds nothing.
    if (PacketLine(text, "Limited frame count in GOP", &packetId)) {
        const std::size_t at = text.find("original ");
        const std::size_t arrow = text.find("->");
        Channel* channel = ChannelOfPacket(packetId);
        if (channel != nullptr && at != std::string::npos && arrow != std::string::npos &&
            std::sscanf(text.c_str() + at, "original %llu", &original) == 1 &&
            std::sscanf(text.c_str() + arrow, "-> %d", &kept) == 1 && original > static_cast<unsigned long long>(kept)) {
            channel->dropped.fetch_add(original - static_cast<unsigned long long>(kept));
        }
        return;
    }
    Channel* channel = ChannelNamed(text);
    if (channel == nullptr) return;
    // Skips the two quotes and the blank: for 'Door' the name has 4 characters, so the rest begins
    // at position 7.
    const std::string rest = text.substr(channel->setup.info.name.size() + 3);
    unsigned long long damaged = 0;
    unsigned long long repeats = 0;
    if (std::sscanf(rest.c_str(), "damaged pictures %llu - repeated pictures dropped %llu", &damaged, &repeats) == 2) {
        // Said once, when the acquisition ends.
        channel->damaged.store(static_cast<std::int64_t>(damaged));
        // Added to the drops already counted from other lines, whereas damaged is a final total
        // and is stored as it is.
        channel->dropped.fetch_add(repeats);
    } else if (StartsWith(rest, "stamps re-anchored at ")) {
        std::lock_guard lock(channel->textMutex);
        channel->lastReanchor = rest.substr(std::string("stamps re-anchored at ").size());
        channel->lastReanchorAt = Now();
    } else if (StartsWith(rest, "stamps from the sender clock")) {
        std::lock_guard lock(channel->textMutex);
        channel->stampClock = "sender clock";
    } else if (StartsWith(rest, "stamps from the stream clock")) {
        std::lock_guard lock(channel->textMutex);
        channel->stampClock = "stream clock";
    } else if (const std::size_t at = rest.find("the stream has ended"); at != std::string::npos &&
                                                                          StartsWith(rest, "PacketId(")) {
        // The cause starts at the phrase itself and leaves out the packet id before it. The stream
        // may end while delivering or still opening, so both are tried; a camera already lost
        // keeps its cause.
        const std::string cause = rest.substr(at);
        if (!MoveTo(*channel, CameraState::Delivering, CameraState::Lost, cause)) {
            (void)MoveTo(*channel, CameraState::Opening, CameraState::Lost, cause);
        }
    }
}

void LiveHub::OnMessage(std::int64_t timeStamp, std::int32_t severity, const std::string& text) {
    std::lock_guard lock(textMutex_);
    messages_.push_back({timeStamp, severity, text});
    // Keeps the newest kMaxMessages; the oldest one goes first.
    if (messages_.size() > kMaxMessages) messages_.erase(messages_.begin());
}

void LiveHub::OnStatusText(const std::string& text) {
    std::lock_guard lock(textMutex_);
    statusText_ = text;
}

void LiveHub::SetPhase(LivePhase phase) {
    // The start is set before the phase is published, so that FiguresJson, which reads the phase
    // first, finds it once it sees Acquiring.
    if (phase == LivePhase::Acquiring) startTicks_ = Now();
    phase_.store(phase);
}

// Builds the figures from what Offer and the trace left behind, while both may go on. It is more
// than a reader: a camera that has fallen silent is moved to Lost here, so that is noticed only
// when figures are asked for.
std::string LiveHub::FiguresJson(std::int64_t nowTicks) {
    using nlohmann::json;
    const double ticksPerSecond = static_cast<double>(CQuorNode::GetTimeStampFrequency());
    const std::int64_t ticksPerMs = TicksPerMs();
    const LivePhase phase = phase_.load();
    json figures;
    figures["phase"] = PhaseName(phase);
    figures["seconds"] = phase == LivePhase::Initialised ? 0.0 : Round((nowTicks - startTicks_) / ticksPerSecond, 1);
    figures["plotWindowS"] = kPlotWindowMs / 1000;
    {
        std::lock_guard lock(textMutex_);
        figures["status"] = statusText_;
        json messages = json::array();
        for (const Message& message : messages_) {
            messages.push_back({{"severity", SeverityWord(message.severity)},
                                {"agoS", Round((nowTicks - message.timeStamp) / ticksPerSecond, 1)},
                                {"text", message.text}});
        }
        figures["messages"] = std::move(messages);
    }
    json list = json::array();
    for (const auto& owned : channels_) {
        Channel& channel = *owned;
        const ChannelInfo& info = channel.setup.info;
        // The samples of the plot window, oldest first.
        struct Seen {
            std::int64_t timeStamp, arrival;
            std::int32_t frames;
        };
        std::vector<Seen> seen;
        const std::uint64_t written = channel.samples.load(std::memory_order_acquire);
        // The ring holds the last kRingSize hand-offs; older numbers have been overwritten.
        const std::uint64_t first = written > kRingSize ? written - kRingSize : 0;
        for (std::uint64_t n = first; n < written; ++n) {
            const Sample& sample = channel.ring[n % kRingSize];
            // Another index means that the slot is being written or already holds a later
            // hand-off.
            if (sample.index.load(std::memory_order_acquire) != n + 1) continue;
            const Seen copy{sample.timeStamp.load(std::memory_order_acquire),
                            sample.arrival.load(std::memory_order_acquire),
                            sample.frames.load(std::memory_order_acquire)};
            if (sample.index.load(std::memory_order_relaxed) != n + 1) continue;  // rewritten meanwhile
            if (nowTicks - copy.arrival > kPlotWindowMs * ticksPerMs) continue;
            seen.push_back(copy);
        }

        // The camera counts as lost once nothing came for kSilenceMs and four
        // of its typical intervals (groups come seconds apart).
        std::vector<std::int64_t> gaps;
        for (std::size_t i = 1; i < seen.size(); ++i) gaps.push_back(seen[i].arrival - seen[i - 1].arrival);
        std::int64_t typical = 0;
        if (!gaps.empty()) {
            // The median, found without a full sort. Gaps of 40, 40 and 2000 ms give 40, so a
            // single long pause does not stretch the limit; groups 2 s apart are given at least 8
            // s.
            std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
            typical = gaps[gaps.size() / 2];
        }
        const std::int64_t lastArrival = channel.lastArrival.load();
        const std::int64_t silence = lastArrival == 0 ? 0 : nowTicks - lastArrival;
        // A channel that has not delivered anything yet is not judged by silence.
        if (phase == LivePhase::Acquiring && lastArrival != 0 &&
            silence > std::max(kSilenceMs * ticksPerMs, 4 * typical)) {
            char cause[64];
            std::snprintf(cause, sizeof cause, "no picture for %.1f s", silence / ticksPerSecond);
            if (MoveTo(channel, CameraState::Delivering, CameraState::Lost, cause)) {
                // Taken after MoveTo has returned, because MoveTo locks the same mutex and clears
                // the flag. The flag lets OnDriverTrace replace this cause with the driver's own.
                std::lock_guard lock(channel.textMutex);
                channel.causeSeenByHost = true;
            }
        }

        // Pictures per second from the stamps of the rate window: every frame
        // but those of the last hand-off came within the span of the stamps.
        double rate = 0.0;
        std::int64_t firstStamp = 0;
        std::int64_t frames = 0;
        std::size_t counted = 0;
        for (const Seen& s : seen) {
            if (nowTicks - s.arrival > kRateWindowMs * ticksPerMs) continue;
            if (counted++ == 0) firstStamp = s.timeStamp;
            frames += s.frames;
        }
        // Read after the silence check, so a camera just found lost already shows as lost, with
        // rate 0.
        const CameraState state = channel.state.load();
        if (counted >= 2 && state == CameraState::Delivering && seen.back().timeStamp > firstStamp) {
            // Three groups of 32 stamped 0, 1.28 and 2.56 s give (96 - 32) / 2.56 = 25 pictures
            // per second. The condition above keeps the span positive: equal or backward stamps
            // leave the rate at 0.
            rate = static_cast<double>(frames - seen.back().frames) / ((seen.back().timeStamp - firstStamp) / ticksPerSecond);
        }

        json intervals = json::array();
        for (std::size_t i = 1; i < seen.size(); ++i) {
            // Each pair is the arrival in seconds relative to now, so zero or negative for past
            // samples, and the distance between the two stamps in milliseconds.
            intervals.push_back({Round((seen[i].arrival - nowTicks) / ticksPerSecond, 3),
                                 Round((seen[i].timeStamp - seen[i - 1].timeStamp) / static_cast<double>(ticksPerMs), 2)});
        }

        json entry;
        entry["id"] = info.packetId;
        entry["name"] = info.name;
        entry["system"] = channel.setup.systemName;
        entry["kind"] = channel.motion ? "groups" : "pictures";
        entry["state"] = CameraStateName(state);
        entry["rate"] = Round(rate, 2);
        entry["delivered"] = channel.frames.load();
        entry["handOffs"] = channel.handOffs.load();
        entry["bytes"] = channel.bytes.load();
        entry["dropped"] = channel.dropped.load();
        const std::int64_t damaged = channel.damaged.load();
        // Negative stands for not reported yet and becomes null, which keeps it apart from a
        // reported 0.
        entry["damaged"] = damaged < 0 ? json(nullptr) : json(damaged);
        entry["outages"] = channel.outages.load();
        entry["unreadable"] = channel.unreadable.load();
        entry["keyFramesNotShown"] = channel.keyFramesNotShown.load();
        entry["sinceLastS"] = lastArrival == 0 ? json(nullptr) : json(Round(silence / ticksPerSecond, 2));
        entry["picture"] = channel.sequence.load();
        // A group spans its frames: the expected interval is the usual group's.
        std::map<std::int32_t, std::size_t> groupsOfSize;
        for (const Seen& s : seen) ++groupsOfSize[s.frames];
        std::int32_t usual = 1;
        std::size_t times = 0;
        for (const auto& [size, count] : groupsOfSize) {
            // The map runs from small to large sizes, so on a tie the smaller one stays. At 25 Hz
            // and a usual size of 32 the expected interval is 40 * 32 = 1280 ms.
            if (count > times) usual = size, times = count;
        }
        entry["nominalMs"] = info.sampleRate > 0
                                 ? json(Round(1000.0 / info.sampleRate * (channel.motion ? std::max(1, usual) : 1), 2))
                                 : json(nullptr);
        entry["intervals"] = std::move(intervals);
        {
            std::lock_guard lock(channel.textMutex);
            entry["cause"] = channel.stateCause;
            std::string stamps = channel.setup.captureStamps ? "capture time" : "arrival";
            // The clock is named only once the driver has said which one it uses.
            if (channel.setup.captureStamps && !channel.stampClock.empty()) stamps += " (" + channel.stampClock + ")";
            entry["stamps"] = stamps;
            entry["reanchor"] = channel.lastReanchor;
            entry["reanchorAgoS"] = channel.lastReanchor.empty()
                                        ? json(nullptr)
                                        : json(Round((nowTicks - channel.lastReanchorAt) / ticksPerSecond, 1));
        }
        list.push_back(std::move(entry));
    }
    figures["channels"] = std::move(list);
    // Names and driver texts may hold bytes that are not valid UTF-8. With the default handler
    // dump would throw on them; here they are replaced and the figures still go out.
    return figures.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vacq
