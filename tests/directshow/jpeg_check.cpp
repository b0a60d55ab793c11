/*
 * Decodes a JPEG picture from memory with libjpeg into RGB rows and averages the colour of a
 * quadrant, so tests can compare size, format details and content. Errors inside libjpeg leave the
 * decoder by a long jump and come back as a result whose ok is false.
 */
#include "tests/directshow/jpeg_check.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace directshow_test {

namespace {

struct ErrorManager {
    // Has to stay the first member: OnError receives a pointer to it and casts that to the whole
    // ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so control jumps back to the setjmp in DecodeJpeg.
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
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        // A fresh result, so no size or pixels read before the error get out.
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

DecodedJpeg::Mean DecodedJpeg::QuadrantMean(int q) const {
    const int qw = width / 2;
    const int qh = height / 2;
    // For 320 x 240 and q = 3, x0 is 160 + 40 = 200 and y0 is 120 + 30 = 150, so columns 200 to
    // 279 and rows 150 to 209 are averaged.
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
    // Happens when a side is shorter than 4 pixels, also after a failed decode.
    if (n == 0) return {0, 0, 0};
    return {r / n, g / n, b / n};
}

}  // namespace directshow_test
