/*
 * Sorts each delivered picture into one outcome: refused outside the running acquisition, passed
 * to the host, or replaced by the substitute. Accept comes first, and its result tells the caller
 * whether to go on to HandOver, which does not check the state again. Both feed relaxed atomic
 * counters, which order no other data; the target and the message flag are plain members, so Open
 * must not overlap a hand-over.
 */
#include "sinks/picture_hand_off.h"

#include <utility>

#include "driver/driver_state.h"
#include "resources/string_table.h"
#include "resources/substitute_picture.h"
#include "video_acquisition/driver.h"

namespace sinks {

PictureHandOff::PictureHandOff()
    : substituteData_(SubstitutePicture), substituteSize_(SubstitutePictureSize) {}

void PictureHandOff::Open(HandOffTarget target) {
    target_ = std::move(target);
    messageShown_ = false;
}

bool PictureHandOff::Accept(bool started, bool stopped) {
    received_.fetch_add(1, std::memory_order_relaxed);
    // Stop is tested first, so a picture that comes with both flags set counts as dropped after
    // the stop.
    if (stopped) {
        droppedAfterStop_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (!started) {
        droppedDuringStart_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void PictureHandOff::HandOver(const Picture& picture) {
    // A separate load and store suffice because one thread delivers pictures. Taken before the
    // size check, so with a maximum of 100000 a picture of 120000 bytes still raises it to 120000.
    if (picture.size > largest_.load(std::memory_order_relaxed)) {
        largest_.store(picture.size, std::memory_order_relaxed);
    }
    const auto packetId = static_cast<std::int32_t>(target_.packetId);
    std::int64_t timeStamp = picture.timeStamp;
    if (picture.size > 0 && picture.size <= target_.maxDataSize) {
        std::int32_t size = picture.size;
        // The host only reads the picture.
        driver::CallHostData(packetId, &timeStamp, &size, const_cast<std::uint8_t*>(picture.data));
        transmitted_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Empty pictures count here too, and a substitute does not count as transmitted.
    droppedTooBig_.fetch_add(1, std::memory_order_relaxed);
    // The host still records a picture at this time stamp; it only reads it.
    std::int32_t substituteSize = substituteSize_;
    driver::CallHostData(packetId, &timeStamp, &substituteSize, const_cast<unsigned char*>(substituteData_));
    if (!messageShown_) {
        const std::string text = resources::FillText(resources::IDS_IMAGE_TOO_BIG, {target_.channelName});
        // Cut to what the host's message buffer holds.
        driver::CallHostMessage(timeStamp, MS_WARNING, driver::FormatLine("%s", text.c_str()));
        messageShown_ = true;
    }
    if (target_.traceReplacedSize) {
        driver::TraceInformation(driver::FormatLine(
            "PacketId(%d): Image not passed to Orvalis - bad image size (must be > 0 and <= %d current size is %d)",
            packetId, target_.maxDataSize, picture.size));
    } else {
        driver::TraceInformation(driver::FormatLine(
            "PacketId(%d): Image not passed to Orvalis - bad image size (must be > 0 and <= %d)", packetId,
            target_.maxDataSize));
    }
}

// Each counter is read on its own, so while pictures arrive the figures may not add up: a picture
// between Accept and HandOver is received but in no other count.
HandOffCounts PictureHandOff::Counts() const {
    HandOffCounts counts;
    counts.received = received_.load(std::memory_order_relaxed);
    counts.transmitted = transmitted_.load(std::memory_order_relaxed);
    counts.droppedDuringStart = droppedDuringStart_.load(std::memory_order_relaxed);
    counts.droppedAfterStop = droppedAfterStop_.load(std::memory_order_relaxed);
    counts.droppedTooBig = droppedTooBig_.load(std::memory_order_relaxed);
    counts.largest = largest_.load(std::memory_order_relaxed);
    return counts;
}

void PictureHandOff::ZeroCounts() {
    for (auto* counter : {&received_, &transmitted_, &droppedDuringStart_, &droppedAfterStop_, &droppedTooBig_}) {
        counter->store(0, std::memory_order_relaxed);
    }
    largest_.store(0, std::memory_order_relaxed);
}

}  // namespace sinks
