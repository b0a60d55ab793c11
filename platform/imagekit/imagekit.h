#pragma once

// The image kit: pixels with their bitmap header, or a bitmap file, held in
// memory become a JPEG in memory.
//
// An Image wraps the pixel rows where they are (no copy): they must stay
// alive and unchanged until the image is encoded. An Image kept from picture
// to picture keeps its row table and its output buffer, so that encoding a
// stream of pictures of one size allocates nothing of ours after the first
// (libjpeg's own working memory aside). Only
// uncompressed 24-bit bitmaps are taken (blue, green, red; rows padded to four
// bytes; bottom-up for a positive height, top-down for a negative one).
//
// The JPEG is a JFIF file: sequential Huffman coding with the standard
// tables, YCbCr with chroma sampled 2 x 2 (4:2:0), quantisation tables scaled
// from the standard tables by the IJG quality (not forced into 8 bits), and a
// density of 96 x 96 dots per inch. Any thread; one image per thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace imagekit {

enum class ImageType { Bitmap };

class Image {
public:
    Image() = default;
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Takes the bitmap file in buffer. False when it is no 24-bit bitmap or
    // its pixels do not fit in length.
    bool Load(const std::uint8_t* buffer, std::size_t length, ImageType type);
    // Takes pixels with their bitmap header: header holds a bitmap info
    // header as a bitmap file stores it (at least 40 bytes, little-endian),
    // pixels the rows it describes. False when it describes no 24-bit
    // bitmap or its rows do not fit in pixelBytes.
    bool Load(const void* header, std::size_t headerBytes, const std::uint8_t* pixels, std::size_t pixelBytes);
    [[nodiscard]] bool IsValid() const { return pixels_ != nullptr; }
    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }  // rows, always positive

    // IJG quality; 0 acts as 1, above 100 as 100.
    void SetJpegQuality(int quality);
    int GetJpegQuality() const { return quality_; }

    // Encodes the image. On success *out is a buffer of the kit (free it with
    // FreeMemory) and *size its length; false when nothing could be made.
    bool Encode(std::uint8_t** out, std::size_t* size) const;
    static void FreeMemory(std::uint8_t* buffer);
    // Encodes the image into the image's own buffer; *jpeg shows the JPEG
    // there until the next Encode or the image's end. False (and *jpeg
    // empty) when nothing could be made.
    bool Encode(std::span<const std::uint8_t>* jpeg);

private:
    const std::uint8_t* pixels_ = nullptr;  // first stored row
    std::size_t stride_ = 0;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    bool bottomUp_ = true;
    int quality_ = 75;
    std::vector<std::uint8_t*> rows_;       // kept for the next picture
    unsigned char* output_ = nullptr;        // kept for the next picture
    std::size_t outputCapacity_ = 0;
};

// Tests: the encoder's output buffer may grow to at most bytes (0: no
// limit), so that running out of memory in the middle of a picture can be
// shown. Not for use while another thread encodes.
void SetOutputLimitForTesting(std::size_t bytes);

}  // namespace imagekit
