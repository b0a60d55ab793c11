#pragma once

// Limited-range ("studio swing") 8-bit YUV to the full range that JPEG
// pictures hold: luma 16..235 becomes 0..255, chroma 16..240 becomes 0..255
// around 128, and values outside the nominal range are clipped. Every value
// maps to the nearest full-range level, exactly as the arithmetic below the
// header says (checked for all 256 values by the tests).
//
// The planes are worked on 16 bytes at a time with SSE2 where the machine
// has it, with a table for the rest. This is the sink's own fast path for the
// formats that only need their levels changed; any other conversion belongs
// to libswscale.
//
// Threads: pure functions, any thread.

#include <cstdint>

struct AVFrame;

namespace sinks {

// Full-range level of one limited-range sample:
// luma   round((y - 16) * 255 / 219), clipped to 0..255;
// chroma round((c - 128) * 255 / 224) + 128, clipped to 0..255.
std::uint8_t ExpandedLuma(std::uint8_t limited);
std::uint8_t ExpandedChroma(std::uint8_t limited);

// count samples from source to target; the two may be the same row.
void ExpandLumaRow(const std::uint8_t* source, std::uint8_t* target, int count);
void ExpandChromaRow(const std::uint8_t* source, std::uint8_t* target, int count);

// Expands the three planes of an 8-bit planar YUV picture (4:2:0, 4:2:2 or
// 4:4:4, given by its pixel format) into target, which has the same size and
// chroma layout. target may be source itself, for a frame that is writable.
// False, with nothing written, for any other pixel format or a size mismatch.
bool ExpandLimitedRange(const AVFrame& source, AVFrame& target);

}  // namespace sinks
