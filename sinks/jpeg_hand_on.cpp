/*
 * Walks the markers of a JPEG picture to tell whether it is a whole baseline one, and copies such
 * a picture with the segments it lacks put in. ReadJpegLayout has to run first: it records the
 * picture's size, where the first scan starts and whether a JFIF header and Huffman tables are
 * there. AddMissingSegments then cuts the same bytes at that offset without checking it again.
 * Entropy-coded data are skipped and not decoded, so damage in them shows only where it upsets the
 * markers. The one thing kept between calls is the segment of standard tables, built at first use.
 */
#include "sinks/jpeg_hand_on.h"

#include <cstring>

namespace sinks {
namespace {

// The typical tables of the JPEG standard: for each, the count of codes of
// each length 1..16, then the symbols in code order.
constexpr std::uint8_t kDcLuminanceBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChrominanceBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Both DC tables use these symbols; each one's length counts add up to 12.
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts add up to the number of symbols that follow: the first fifteen give 37 and the last
// 125, together the 162 of kAcLuminanceValues.
constexpr std::uint8_t kAcLuminanceBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kAcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kAcChrominanceBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Writes one table without marker or length, so that several can share a segment. count must equal
// the sum of bits, as a reader finds the next table from that sum; nothing here checks it.
void AppendTable(std::vector<std::uint8_t>& out, std::uint8_t classAndId,
                 const std::uint8_t (&bits)[16], const std::uint8_t* values, std::size_t count) {
    out.push_back(classAndId);
    out.insert(out.end(), bits, bits + 16);
    out.insert(out.end(), values, values + count);
}

// Puts all four tables into a single DHT segment. The high half of each class-and-id byte is the
// class (0 DC, 1 AC), the low half the id: 0 for luminance, 1 for chrominance.
std::vector<std::uint8_t> MakeStandardTables() {
    std::vector<std::uint8_t> out = {0xFF, 0xC4, 0, 0};
    AppendTable(out, 0x00, kDcLuminanceBits, kDcValues, sizeof kDcValues);
    AppendTable(out, 0x10, kAcLuminanceBits, kAcLuminanceValues, sizeof kAcLuminanceValues);
    AppendTable(out, 0x01, kDcChrominanceBits, kDcValues, sizeof kDcValues);
    AppendTable(out, 0x11, kAcChrominanceBits, kAcChrominanceValues, sizeof kAcChrominanceValues);
    // The length counts its own two bytes but not the marker: 2 + 4 * 17 + 2 * 12 + 2 * 162 = 418,
    // stored high byte first as 01 A2.
    const std::size_t length = out.size() - 2;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length & 0xFF);
    return out;
}

constexpr std::uint8_t kSoi = 0xD8, kEoi = 0xD9, kSof0 = 0xC0, kDht = 0xC4, kDqt = 0xDB,
                       kSos = 0xDA, kApp0 = 0xE0, kTem = 0x01;

// Restart markers stand alone, without a length, and may occur inside entropy-coded data.
bool IsRestart(std::uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }
// Start-of-frame markers other than baseline: extended, progressive,
// lossless, hierarchical, arithmetic. (C4, C8 and CC are not frames.)
bool IsOtherFrame(std::uint8_t marker) {
    return marker >= 0xC1 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC;
}
// Huffman table bit for class (0 DC, 1 AC) and id (0..1 in baseline).
unsigned TableBit(unsigned tableClass, unsigned id) { return 1u << (tableClass * 2 + id); }

}  // namespace

// The tables are built on the first call, which C++ makes safe between threads, and the reference
// stays good until the program ends.
const std::vector<std::uint8_t>& StandardHuffmanTables() {
    static const std::vector<std::uint8_t> tables = MakeStandardTables();
    return tables;
}

// Goes from marker to marker and sets complete only at an end marker. An early return can leave
// size, offset or flags already filled in, so complete has to be tested before the rest is used.
JpegLayout ReadJpegLayout(const std::uint8_t* data, std::size_t size) {
    JpegLayout layout;
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != kSoi) return layout;
    bool frameSeen = false, quantisationSeen = false, scanSeen = false;
    // One bit per table: DC 0 is 1, DC 1 is 2, AC 0 is 4, AC 1 is 8.
    unsigned defined = 0;  // Huffman tables defined so far
    std::size_t pos = 2;
    while (pos + 2 <= size) {
        if (data[pos] != 0xFF) return layout;
        const std::uint8_t marker = data[pos + 1];
        // Any number of FF bytes may precede a marker; moving on by one makes the last of them the
        // marker's start.
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == kEoi) {
            // Some senders end a picture with the marker twice or more (the
            // RTP/JPEG depacketiser does): only repeats may follow it.
            std::size_t after = pos + 2;
            while (after + 2 <= size && data[after] == 0xFF && data[after + 1] == kEoi) after += 2;
            layout.complete = frameSeen && quantisationSeen && scanSeen && after == size;
            layout.end = pos + 2;
            return layout;
        }
        // The end marker had to be dealt with before this, as it has no length and may be the last
        // two bytes. The size test makes the two length bytes readable.
        if (IsRestart(marker) || marker == kTem || marker == kSoi || IsOtherFrame(marker) ||
            pos + 4 > size) {
            return layout;
        }
        const std::size_t length = static_cast<std::size_t>(data[pos + 2]) << 8 | data[pos + 3];
        // Keeps the whole segment inside the data, so the cases below need only check against
        // segmentSize.
        if (length < 2 || pos + 2 + length > size) return layout;
        const std::uint8_t* segment = data + pos + 4;
        const std::size_t segmentSize = length - 2;
        switch (marker) {
        case kSof0: {
            if (frameSeen || segmentSize < 6) return layout;
            const int components = segment[5];
            // Each component takes three bytes after the first six, so a colour picture needs at
            // least 15.
            if (segment[0] != 8 || (components != 1 && components != 3) ||
                segmentSize < 6 + 3 * static_cast<std::size_t>(components)) {
                return layout;
            }
            // Height comes before width, high byte first: 04 38 is 1080.
            layout.height = segment[1] << 8 | segment[2];
            layout.width = segment[3] << 8 | segment[4];
            // JPEG lets a height of 0 be given later, after the first scan; such pictures are
            // refused.
            if (layout.width == 0 || layout.height == 0) return layout;
            frameSeen = true;
            break;
        }
        case kDht:
            for (std::size_t at = 0; at < segmentSize;) {
                const unsigned tableClass = segment[at] >> 4, id = segment[at] & 0x0F;
                // One segment may hold several tables. The 17 bytes are the class-and-id byte and
                // the 16 counts, which must be present before they are summed.
                if (tableClass > 1 || id > 1 || at + 17 > segmentSize) return layout;
                std::size_t symbols = 0;
                for (int i = 1; i <= 16; ++i) symbols += segment[at + static_cast<std::size_t>(i)];
                at += 17 + symbols;
                if (symbols > 256 || at > segmentSize) return layout;
                defined |= TableBit(tableClass, id);
            }
            break;
        case kDqt:
            quantisationSeen = true;
            break;
        case kApp0:
            // The zero byte is part of the identifier. Other APP0 segments, such as the AVI1 one
            // of some motion-JPEG, do not count as a JFIF header.
            if (segmentSize >= 5 && std::memcmp(segment, "JFIF\0", 5) == 0) layout.hasJfif = true;
            break;
        case kSos: {
            if (!frameSeen || segmentSize < 1) return layout;
            const std::size_t components = segment[0];
            // The scan header is a count, two bytes per component and three closing bytes: 10 for
            // three components.
            if (components < 1 || components > 4 || segmentSize < 1 + 2 * components + 3) {
                return layout;
            }
            unsigned used = 0;
            for (std::size_t i = 0; i < components; ++i) {
                const unsigned dc = segment[2 + 2 * i] >> 4, ac = segment[2 + 2 * i] & 0x0F;
                if (dc > 1 || ac > 1) return layout;
                used |= TableBit(0, dc) | TableBit(1, ac);
            }
            // Only the first scan decides whether the tables are lacking, because they would be
            // inserted in front of it.
            if (!scanSeen) {
                layout.firstScanOffset = pos;
                layout.lacksHuffmanTables = defined == 0;
            }
            // Tables defined in part are a damaged picture, not a camera's habit.
            const bool tablesKnown = layout.lacksHuffmanTables ? defined == 0
                                                               : (used & ~defined) == 0;
            // With DC 0 and AC 0 defined (5) and all four used (15), 10 remains and the picture is
            // refused. If the first scan had no tables, any defined before a later scan also
            // refuse it.
            if (!tablesKnown) return layout;
            scanSeen = true;
            // The entropy-coded data run to the next marker that is neither a
            // stuffed zero nor a restart.
            std::size_t at = pos + 2 + length;
            for (;;) {
                const void* mark = at < size ? std::memchr(data + at, 0xFF, size - at) : nullptr;
                if (mark == nullptr) return layout;  // runs to the end: cut short
                at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - data);
                if (at + 1 >= size) return layout;
                // A further FF ends the search too; the outer loop then skips it as a fill byte.
                if (data[at + 1] != 0x00 && !IsRestart(data[at + 1])) break;
                at += 2;
            }
            // pos already stands on the next marker, so the step over a segment at the loop's end
            // must be passed by.
            pos = at;
            continue;
        }
        default:
            break;  // other application segments, comments, restart interval
        }
        pos += 2 + length;
    }
    // The data ran out before an end marker, so complete was not set.
    return layout;
}

// layout must come from these same bytes and have a first scan. data must not point into *out,
// which is emptied before the copying starts.
void AddMissingSegments(const std::uint8_t* data, std::size_t size, const JpegLayout& layout,
                        AVRational aspect, std::vector<std::uint8_t>* out) {
    out->clear();
    out->reserve(size + 18 + StandardHuffmanTables().size());
    out->insert(out->end(), data, data + 2);  // SOI
    // JFIF wants its header directly after the start marker, ahead of all other segments.
    if (!layout.hasJfif) {
        // JFIF 1.02 without units: the densities give the sample aspect ratio.
        if (aspect.num <= 0 || aspect.den <= 0 || aspect.num > 65535 || aspect.den > 65535) {
            aspect = AVRational{1, 1};
        }
        // The length 16 leaves out the marker's two bytes. An aspect of 16:11 gives densities 00
        // 10 and 00 0B; the last two zeros mean no thumbnail.
        const std::uint8_t header[18] = {0xFF, kApp0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0,
                                         static_cast<std::uint8_t>(aspect.num >> 8),
                                         static_cast<std::uint8_t>(aspect.num & 0xFF),
                                         static_cast<std::uint8_t>(aspect.den >> 8),
                                         static_cast<std::uint8_t>(aspect.den & 0xFF), 0, 0};
        out->insert(out->end(), header, header + sizeof header);
    }
    out->insert(out->end(), data + 2, data + layout.firstScanOffset);
    // A decoder needs the tables before the scan that uses them, so they go in right ahead of its
    // marker.
    if (layout.lacksHuffmanTables) {
        out->insert(out->end(), StandardHuffmanTables().begin(), StandardHuffmanTables().end());
    }
    out->insert(out->end(), data + layout.firstScanOffset, data + size);
}

}  // namespace sinks
