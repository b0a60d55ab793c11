#pragma once

// JPEG pictures for tests: made from RGB pixels (for cameras and fake
// drivers that send JPEGs), decoded to check them, and the mean colour of a
// quadrant for pictures painted in four colours. On libjpeg-turbo alone, so
// that programs without the test framework (the fake driver) can use it.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct DecodedJpeg {
    bool ok = false;
    int width = 0;
    int height = 0;
    bool jfif = false;
    int densityUnit = -1;
    int xDensity = 0;
    int yDensity = 0;
    bool progressive = false;
    int components = 0;
    int lumaH = 0;  // sampling factors of the first component
    int lumaV = 0;
    int chromaH = 0;
    int chromaV = 0;
    std::vector<std::uint8_t> rgb;  // top-down rows, 3 bytes per pixel

    struct Mean {
        double r, g, b;
    };
    // Mean colour of quadrant q (0 top left, 1 top right, 2 bottom left,
    // 3 bottom right) without a margin of a quarter of its size.
    Mean QuadrantMean(int q) const;
};

DecodedJpeg DecodeJpeg(const std::uint8_t* data, std::size_t size);

// A baseline JFIF JPEG of top-down RGB rows (3 bytes per pixel, no padding)
// at the IJG quality, with libjpeg's defaults (4:2:0).
std::vector<std::uint8_t> EncodeJpeg(const std::uint8_t* rgb, int width, int height, int quality);

// The JPEG without its DHT segments: a decoder must then use the standard
// Huffman tables, as motion-JPEG cameras expect.
std::vector<std::uint8_t> WithoutHuffmanTables(const std::vector<std::uint8_t>& jpeg);

}  // namespace testing_support
