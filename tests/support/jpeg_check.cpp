/*
 * Turns JPEG bytes into pixels and header facts, and RGB pixels into JPEG bytes, with libjpeg
 * working in memory. A picture that cannot be decoded gives a default result with ok false,
 * reached by a jump out of the library's error callback. Encoding keeps libjpeg's standard error
 * handling. The segment filter works on plain bytes and can be applied to what the encoder
 * returns.
 */
#include "tests/support/jpeg_check.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace testing_support {

namespace {

// base must stay the first member: libjpeg hands back a pointer to it, and OnError casts that to
// the whole struct to reach jump.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so control goes back to the setjmp in DecodeJpeg.
void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
void OnMessage(j_common_ptr) {}

}  // namespace

DecodedJpeg DecodeJpeg(const std::uint8_t* data, std::size_t size) {
    DecodedJpeg result;
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.output_message = OnMessage;
    // Has to come before the first library call that can raise an error, as OnError needs a filled
    // jump buffer.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        // A fresh value, because result may already hold a size and some rows when the error
        // comes.
        return DecodedJpeg{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    result.width = static_cast<int>(info.image_width);
    result.height = static_cast<int>(info.image_height);
    result.jfif = info.saw_JFIF_marker != 0;
    result.densityUnit = info.density_unit;
    result.xDensity = info.X_density;
    result.yDensity = info.Y_density;
    result.progressive = info.progressive_mode != 0;
    result.components = info.num_components;
    if (info.num_components == 3) {
        result.lumaH = info.comp_info[0].h_samp_factor;
        result.lumaV = info.comp_info[0].v_samp_factor;
        result.chromaH = info.comp_info[1].h_samp_factor;
        result.chromaV = info.comp_info[1].v_samp_factor;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    result.rgb.resize(static_cast<std::size_t>(result.width) * result.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = result.rgb.data() + static_cast<std::size_t>(info.output_scanline) * result.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    result.ok = true;
    return result;
}

// For 640x480 and q = 3, qw is 320 and qh 240, so the area starts at (400, 300) and spans 160x120
// pixels.
DecodedJpeg::Mean DecodedJpeg::QuadrantMean(int q) const {
    const int qw = width / 2;
    const int qh = height / 2;
    const int x0 = (q % 2) * qw + qw / 4;
    const int y0 = (q / 2) * qh + qh / 4;
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int y = y0; y < y0 + qh / 2; ++y) {
        for (int x = x0; x < x0 + qw / 2; ++x) {
            const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            r += p[0];
            g += p[1];
            b += p[2];
            ++n;
        }
    }
    // A side shorter than 4 pixels leaves an empty area, and the mean is then black instead of a
    // division by zero.
    if (n == 0) return {0, 0, 0};
    return {r / n, g / n, b / n};
}

std::vector<std::uint8_t> EncodeJpeg(const std::uint8_t* rgb, int width, int height, int quality) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) * width * 3);
        (void)jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> jpeg(out, out + outSize);
    // jpeg_mem_dest allocated this memory with malloc, hence free once it is copied.
    std::free(out);
    return jpeg;
}

std::vector<std::uint8_t> WithoutHuffmanTables(const std::vector<std::uint8_t>& jpeg) {
    if (jpeg.size() < 2) return jpeg;
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t i = 2;
    // Segments up to the first scan; the scan and all after it are copied whole.
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        // The length field counts its own two bytes but not the marker: FF C4 00 1F is 2 + 31 = 33
        // bytes.
        const std::size_t length = 2 + ((std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
        // A segment cut short ends the walk; what is left is copied unchanged below.
        if (i + length > jpeg.size()) break;
        if (jpeg[i + 1] != 0xC4) {
            out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(i + length));
        }
        i += length;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
    return out;
}

}  // namespace testing_support
