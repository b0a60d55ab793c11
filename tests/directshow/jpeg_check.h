#pragma once

// Decoding the JPEG pictures the local camera code makes, to check them.

#include <cstdint>
#include <string>
#include <vector>

namespace directshow_test {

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

}  // namespace directshow_test
