// Quality of decoded pictures against a reference: the PSNR over all RGB
// samples of a set of pictures, from their summed squared error.
//
//   bench_picture_quality --reference=FILE --size=WIDTHxHEIGHT PPM [PPM ...]
//
// FILE holds the reference pictures as raw RGB24, one after the other; the
// n-th PPM (binary, 8 bits, as djpeg writes it) is compared with the n-th
// reference picture. Prints "psnr DB pictures N", or a reason and exit
// status 1.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool ReadPpm(const std::string& path, int width, int height, std::vector<std::uint8_t>* pixels) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxValue = 0;
    if (!(file >> magic >> w >> h >> maxValue) || magic != "P6" || maxValue != 255 ||
        w != width || h != height) {
        return false;
    }
    file.get();  // the one blank after the header
    pixels->resize(static_cast<std::size_t>(width) * height * 3);
    return static_cast<bool>(
        file.read(reinterpret_cast<char*>(pixels->data()), static_cast<std::streamsize>(pixels->size())));
}

}  // namespace

int main(int argc, char** argv) {
    std::string reference;
    int width = 0, height = 0;
    std::vector<std::string> pictures;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--reference=", 12) == 0) {
            reference = argv[i] + 12;
        } else if (std::strncmp(argv[i], "--size=", 7) == 0) {
            std::sscanf(argv[i] + 7, "%dx%d", &width, &height);
        } else {
            pictures.emplace_back(argv[i]);
        }
    }
    if (reference.empty() || width <= 0 || height <= 0 || pictures.empty()) {
        std::cerr << "usage: bench_picture_quality --reference=FILE --size=WxH PPM...\n";
        return 1;
    }
    std::ifstream references(reference, std::ios::binary);
    const std::size_t pictureBytes = static_cast<std::size_t>(width) * height * 3;
    std::vector<std::uint8_t> expected(pictureBytes), seen;
    double squaredError = 0;
    for (const std::string& path : pictures) {
        if (!references.read(reinterpret_cast<char*>(expected.data()),
                             static_cast<std::streamsize>(pictureBytes))) {
            std::cerr << reference << ": fewer reference pictures than PPM files\n";
            return 1;
        }
        if (!ReadPpm(path, width, height, &seen)) {
            std::cerr << path << ": not a " << width << "x" << height << " PPM\n";
            return 1;
        }
        for (std::size_t i = 0; i < pictureBytes; ++i) {
            const double d = static_cast<double>(seen[i]) - expected[i];
            squaredError += d * d;
        }
    }
    const double meanSquaredError = squaredError / (static_cast<double>(pictureBytes) * pictures.size());
    const double psnr = meanSquaredError > 0 ? 10 * std::log10(255.0 * 255.0 / meanSquaredError) : 99.0;
    std::printf("psnr %.2f pictures %zu\n", psnr, pictures.size());
    return 0;
}
