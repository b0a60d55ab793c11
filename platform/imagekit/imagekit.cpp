/*
 * Turns uncompressed 24-bit bitmaps into JPEG data in memory through libjpeg. Loading checks the
 * headers and records where the rows lie, their stride and their direction; encoding builds a
 * table of row pointers in picture order and hands it to Compress. Both ways of encoding share
 * that path and differ in who keeps the row table and the output buffer: the caller's call or the
 * image. A libjpeg error jumps back into Compress, which turns it into a plain false. A load must
 * succeed before an encode can.
 */
#include "platform/imagekit/imagekit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace imagekit {

namespace {

// Built from single bytes, so p needs no alignment and the host's byte order does not matter: 36
// 00 00 00 (hex) gives 54.
std::uint32_t Read32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// libjpeg reports fatal errors through error_exit, which must not return.
struct ErrorManager {
    // Must stay the first member: OnError casts libjpeg's pointer to it back to the whole
    // ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Leaves libjpeg by jumping to the setjmp in Compress, skipping the frames between. The ERREXIT1
// calls in the destination functions end here too, so nothing after them runs.
void OnError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(manager->jump, 1);
}

void OnMessage(j_common_ptr) {}  // warnings stay quiet

// Where the encoder writes: a buffer of ours that doubles when full. The
// buffer stays ours whatever libjpeg does, so that an error in the middle of
// a picture frees exactly what was taken.
constexpr std::size_t kFirstOutputBytes = 16 * 1024;
std::size_t g_outputLimit = 0;  // 0: none (tests only)

struct Destination {
    // First for the same reason as in ErrorManager: info->dest is cast back to Destination.
    jpeg_destination_mgr base;
    unsigned char* buffer;
    std::size_t capacity;
};

// A destination that comes with a buffer writes into it first.
void InitDestination(j_compress_ptr info) {
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    // A buffer kept from an earlier picture is reused at its full capacity and overwritten from
    // the start.
    if (destination->buffer == nullptr) {
        destination->buffer = static_cast<unsigned char*>(std::malloc(kFirstOutputBytes));
        if (destination->buffer == nullptr) ERREXIT1(info, JERR_OUT_OF_MEMORY, 10);
        destination->capacity = kFirstOutputBytes;
    }
    destination->base.next_output_byte = destination->buffer;
    destination->base.free_in_buffer = destination->capacity;
}

// libjpeg calls this when the buffer is full. All of the old capacity counts as written, and new
// output goes on right behind it: 16384 bytes grow to 32768, with the next byte at 16384 and 16384
// free.
boolean GrowDestination(j_compress_ptr info) {
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    const std::size_t capacity = destination->capacity * 2;
    void* grown = g_outputLimit != 0 && capacity > g_outputLimit ? nullptr
                                                                 : std::realloc(destination->buffer, capacity);
    // A failed realloc leaves the old block alive, and destination->buffer still points to it, so
    // it can still be freed once.
    if (grown == nullptr) ERREXIT1(info, JERR_OUT_OF_MEMORY, 11);
    destination->buffer = static_cast<unsigned char*>(grown);
    destination->base.next_output_byte = destination->buffer + destination->capacity;
    destination->base.free_in_buffer = capacity - destination->capacity;
    destination->capacity = capacity;
    return TRUE;
}

void TermDestination(j_compress_ptr) {}

}  // namespace

void SetOutputLimitForTesting(std::size_t bytes) { g_outputLimit = bytes; }

Image::~Image() { std::free(output_); }

bool Image::Load(const std::uint8_t* buffer, std::size_t length, ImageType type) {
    // Cleared before the checks, so that a refused load leaves the image invalid instead of
    // showing the previous picture.
    pixels_ = nullptr;
    // 54 bytes are the 14 of the file header and the 40 the other Load needs at least.
    if (type != ImageType::Bitmap || buffer == nullptr || length < 54) return false;
    if (buffer[0] != 'B' || buffer[1] != 'M') return false;
    // The offset of the pixels counts from the start of the file, not from the info header. One
    // equal to length passes here, but leaves no bytes for the rows and fails in the other Load.
    const std::uint32_t offset = Read32(buffer + 10);
    if (offset > length) return false;
    return Load(buffer + 14, length - 14, buffer + offset, length - offset);
}

bool Image::Load(const void* header, std::size_t headerBytes, const std::uint8_t* pixels,
                 std::size_t pixelBytes) {
    pixels_ = nullptr;
    if (header == nullptr || headerBytes < 40 || pixels == nullptr) return false;
    const auto* info = static_cast<const std::uint8_t*>(header);
    const std::uint32_t infoSize = Read32(info);
    const auto width = static_cast<std::int32_t>(Read32(info + 4));
    const auto height = static_cast<std::int32_t>(Read32(info + 8));
    const std::uint16_t bits = Read16(info + 14);
    const std::uint32_t compression = Read32(info + 16);
    // INT32_MIN is refused because its row count, 2147483648, does not fit in height_.
    if (infoSize < 40 || bits != 24 || compression != 0 || width <= 0 || height == 0 ||
        height == INT32_MIN) {
        return false;
    }
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    // Rounds the row up to four bytes: a width of 5 takes 15 bytes, 15 + 3 = 18, and clearing the
    // low two bits gives 16.
    const std::int64_t stride = (static_cast<std::int64_t>(width) * 3 + 3) & ~std::int64_t{3};
    if (static_cast<std::uint64_t>(stride * rows) > pixelBytes) return false;
    pixels_ = pixels;
    stride_ = static_cast<std::size_t>(stride);
    width_ = width;
    height_ = static_cast<std::int32_t>(rows);
    bottomUp_ = height > 0;
    return true;
}

void Image::SetJpegQuality(int quality) {
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    quality_ = quality;
}

namespace {

// The libjpeg part of Encode, kept free of C++ objects because an error
// leaves it through longjmp.
//
// *buffer (of *capacity bytes; null for none) is written first and grown as
// needed; it stays the caller's, also when the call fails.
bool Compress(JSAMPROW* rows, JDIMENSION width, JDIMENSION height, int quality, unsigned char** buffer,
              std::size_t* capacity, std::size_t* length) {
    jpeg_compress_struct info;
    ErrorManager errors;
    Destination destination{{nullptr, 0, InitDestination, GrowDestination, TermDestination}, *buffer,
                            *buffer != nullptr ? *capacity : 0};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.output_message = OnMessage;
    // Set before the first libjpeg call that can fail. An error in a call below comes back here
    // with 1; destroying info then releases libjpeg's own memory, but not the output buffer.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        *buffer = destination.buffer;
        *capacity = destination.capacity;
        return false;
    }
    jpeg_create_compress(&info);
    info.dest = &destination.base;
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    // The rows go in as the bitmap stores them, blue first, without a swapped copy.
    info.in_color_space = JCS_EXT_BGR;
    // Needs the input colour space set above, and resets the settings below, so it has to stand
    // between them.
    jpeg_set_defaults(&info);  // YCbCr, luma 2 x 2, chroma 1 x 1: 4:2:0
    jpeg_set_quality(&info, quality, FALSE);
    info.write_JFIF_header = TRUE;
    info.density_unit = 1;  // dots per inch
    info.X_density = 96;
    info.Y_density = 96;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg may take fewer rows than it is offered; next_scanline tells where to go on.
        jpeg_write_scanlines(&info, rows + info.next_scanline, info.image_height - info.next_scanline);
    }
    // Writes out what is still pending, so the free space gives the JPEG's length only after this
    // call.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    *buffer = destination.buffer;
    *capacity = destination.capacity;
    *length = destination.capacity - destination.base.free_in_buffer;
    return true;
}

// The rows in picture order, pointing into the pixels where they are.
// libjpeg takes them as writable but only reads them.
void RowsInPictureOrder(const std::uint8_t* pixels, std::size_t stride, std::int32_t height, bool bottomUp,
                        std::vector<std::uint8_t*>* rows) {
    rows->resize(static_cast<std::size_t>(height));
    for (std::int32_t y = 0; y < height; ++y) {
        // With three rows stored bottom-up, picture row 0 is stored row 2 and row 2 is stored row
        // 0.
        const std::int32_t stored = bottomUp ? height - 1 - y : y;
        (*rows)[static_cast<std::size_t>(y)] =
            const_cast<std::uint8_t*>(pixels + stride * static_cast<std::size_t>(stored));
    }
}

}  // namespace

bool Image::Encode(std::uint8_t** out, std::size_t* size) const {
    if (out == nullptr || size == nullptr) return false;
    *out = nullptr;
    *size = 0;
    if (pixels_ == nullptr) return false;

    std::vector<std::uint8_t*> rows;
    RowsInPictureOrder(pixels_, stride_, height_, bottomUp_, &rows);
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;
    if (!Compress(rows.data(), static_cast<JDIMENSION>(width_), static_cast<JDIMENSION>(height_), quality_, &buffer,
                  &capacity, &length)) {
        // A failed call may still have taken a buffer, and this function owns it; free accepts
        // null if none was taken.
        std::free(buffer);
        return false;
    }
    if (length == 0) {
        std::free(buffer);
        return false;
    }
    *out = buffer;
    *size = length;
    return true;
}

// The buffer comes from malloc or realloc in the destination functions, so it has to go back
// through free, not delete.
void Image::FreeMemory(std::uint8_t* buffer) { std::free(buffer); }

bool Image::Encode(std::span<const std::uint8_t>* jpeg) {
    if (jpeg == nullptr) return false;
    *jpeg = {};
    if (pixels_ == nullptr) return false;
    RowsInPictureOrder(pixels_, stride_, height_, bottomUp_, &rows_);
    std::size_t length = 0;
    // output_ and outputCapacity_ are passed by address because growing may move the buffer. The
    // image keeps it after a failure too, for the next call or the destructor.
    if (!Compress(rows_.data(), static_cast<JDIMENSION>(width_), static_cast<JDIMENSION>(height_), quality_, &output_,
                  &outputCapacity_, &length) ||
        length == 0) {
        return false;
    }
    *jpeg = {output_, length};
    return true;
}

}  // namespace imagekit
