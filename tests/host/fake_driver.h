#pragma once

// What the fake driver delivers, shared with the tests that check vacq's
// recordings against it.
//
// Between StartAcquisition and StopAcquisition the fake driver hands off, each
// from a thread of its own, FAKE_DRIVER_PICTURES JPEG pictures (default 20)
// for kFakePicturePacketId and FAKE_DRIVER_GOPS groups of pictures (default 5)
// for kFakeMotionPacketId, and one picture for kFakeUnknownPacketId, which no
// test configuration has. The pictures numbered (from 1) in
// FAKE_DRIVER_LARGE_PICTURES (comma-separated) carry kLargePicturePadding
// zero bytes after the end of their JPEG. Every entry point shows itself as the status line
// "fake: <EntryPoint>" (InitDriver adds the library text); the entry points
// named in FAKE_DRIVER_FAIL (comma-separated) fail with E_FAIL and the
// message "fake failure of <EntryPoint>". StopAcquisition sends the
// information message "fake: delivered P pictures and G groups".
// FAKE_DRIVER_PLANT_LINK="LINK:TARGET" makes LINK a symbolic link to TARGET
// at StartAcquisition, before the first hand-off. The entry points named in
// FAKE_DRIVER_WAIT (comma-separated) show the status line "fake: waiting in
// <EntryPoint>" after their own and then wait kWaitSeconds before they answer,
// as a driver waits for cameras that never answer.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake_driver {

inline constexpr std::int32_t kFakePicturePacketId = 3;
inline constexpr std::int32_t kFakeMotionPacketId = 4;
inline constexpr std::int32_t kFakeUnknownPacketId = 999;
inline constexpr int kWaitSeconds = 60;

inline constexpr std::size_t kLargePicturePadding = 64 * 1024;
inline constexpr int kPictureWidth = 64;
inline constexpr int kPictureHeight = 48;
inline constexpr std::int32_t kFramesPerGop = 3;
// Time stamps step by these many host ticks from the first hand-off on.
inline constexpr std::int64_t kPictureStepTicks = 400'000;
inline constexpr std::int64_t kGopStepTicks = 1'200'000;

// The bytes of frame `frame` of group `gop` (both counted from 0).
inline std::vector<std::uint8_t> GopFrame(int gop, int frame) {
    const int size = 10 + frame * 7 + gop;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(gop * 16 + frame + i);
    return bytes;
}

}  // namespace fake_driver
