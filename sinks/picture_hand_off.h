#pragma once

// The one way a JPEG picture goes to the host, shared by the picture sink
// and the local camera's frame callback: count the picture as received, take
// it only while the acquisition runs, check its size against the channel's
// maximum, send the substitute picture in place of one that is empty or too
// big (with the same time stamp), tell the user about that once per opening,
// and trace every picture that was replaced.
//
// The caller stamps each picture: the time stamp is a field of the picture,
// not something the hand-off reads.
//
// Threads: Open and SetMaxDataSize while no picture is handed over (the
// connector's initialisation thread, or the host's thread while the graph is
// stopped); Accept and HandOver on the one thread that delivers pictures (the
// reading thread, the graph's streaming thread). The counters are atomic so
// that they may be read while pictures still arrive.

#include <atomic>
#include <cstdint>
#include <string>

namespace sinks {

// One picture for the host.
struct Picture {
    std::int64_t timeStamp = 0;          // host clock ticks, set by the caller
    const std::uint8_t* data = nullptr;  // the JPEG, lent for the call
    std::int32_t size = 0;               // bytes; 0 or less: nothing usable
};

// Where the pictures go, set per opening.
struct HandOffTarget {
    std::uint32_t packetId = 0;
    std::string channelName;            // for the user's message
    std::int32_t maxDataSize = 0;       // bytes the host granted per picture
    // The frame callback's trace line of a replaced picture also names the
    // picture's size; the picture sink's does not.
    bool traceReplacedSize = false;
};

// What the hand-off counted since the last ZeroCounts.
struct HandOffCounts {
    std::int64_t received = 0;
    std::int64_t transmitted = 0;
    std::int64_t droppedDuringStart = 0;
    std::int64_t droppedAfterStop = 0;
    std::int64_t droppedTooBig = 0;
    std::int32_t largest = 0;  // bytes: largest picture seen
};

class PictureHandOff {
public:
    // With the resources' substitute picture.
    PictureHandOff();
    PictureHandOff(const PictureHandOff&) = delete;
    PictureHandOff& operator=(const PictureHandOff&) = delete;

    // A new opening: the user may be told again. The counters go on until
    // ZeroCounts (the owner's statistics decide when).
    void Open(HandOffTarget target);
    void SetMaxDataSize(std::int32_t bytes) { target_.maxDataSize = bytes; }
    const HandOffTarget& Target() const { return target_; }

    // Counts the picture as received. False when the acquisition does not
    // take it: after its stop, or before its start (counted as such).
    bool Accept(bool started, bool stopped);
    // Hands one accepted picture to the host, or the substitute picture at
    // its time stamp when it is empty or bigger than the maximum data size.
    void HandOver(const Picture& picture);

    HandOffCounts Counts() const;
    void ZeroCounts();
    // Whether the user was told about a replaced picture in this opening.
    bool MessageShown() const { return messageShown_; }

private:
    HandOffTarget target_;
    const unsigned char* substituteData_;
    std::int32_t substituteSize_;
    bool messageShown_ = false;
    std::atomic<std::int64_t> received_{0};
    std::atomic<std::int64_t> transmitted_{0};
    std::atomic<std::int64_t> droppedDuringStart_{0};
    std::atomic<std::int64_t> droppedAfterStop_{0};
    std::atomic<std::int64_t> droppedTooBig_{0};
    std::atomic<std::int32_t> largest_{0};
};

}  // namespace sinks
