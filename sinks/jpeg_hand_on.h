#pragma once

// JPEG pictures handed on as a camera sent them: a check that a packet is a
// whole baseline JPEG, and the few segments added to it where it lacks them
// (the standard Huffman tables that motion-JPEG cameras leave out, and a JFIF
// header).
//
// Threads: pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace sinks {

struct JpegLayout {
    // SOI, one baseline (8-bit, Huffman, sequential) frame of one or three
    // components, quantisation tables, scans whose entropy-coded data end at
    // a marker, and EOI as the last two bytes (or repeated to the end);
    // nothing unknown or cut short.
    bool complete = false;
    int width = 0;
    int height = 0;
    // No Huffman table at all: the scans use the standard ones. A picture
    // that defines some tables but not all that its scans use is not complete.
    bool lacksHuffmanTables = false;
    bool hasJfif = false;                // an APP0 "JFIF" segment
    std::size_t firstScanOffset = 0;     // where the first SOS marker starts
    std::size_t end = 0;                 // bytes up to the first EOI; repeats after it are not part of it
};

JpegLayout ReadJpegLayout(const std::uint8_t* data, std::size_t size);

// Whether the picture must be changed before it is handed on.
inline bool NeedsSegments(const JpegLayout& layout) {
    return layout.lacksHuffmanTables || !layout.hasJfif;
}

// The picture with what it lacks: a JFIF header (with the sample aspect
// ratio, units 0) right after SOI, and the standard Huffman tables right
// before the first scan. layout must be complete.
void AddMissingSegments(const std::uint8_t* data, std::size_t size, const JpegLayout& layout,
                        AVRational aspect, std::vector<std::uint8_t>* out);

// The DHT segment (marker included) with the four standard tables: DC and AC
// for luminance (id 0) and chrominance (id 1).
const std::vector<std::uint8_t>& StandardHuffmanTables();

}  // namespace sinks
