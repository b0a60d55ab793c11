/*
 * Turns captured pictures into bottom-up rows of B, G, R bytes. The constructor fixes the row
 * lengths and, for uncompressed formats, a libswscale context; Convert then sizes the frame and
 * hands the picture to Decode when it is MJPEG and to Scale otherwise. Both write into that sized
 * buffer, so the picture's dimensions must fit it before a row is stored. Failures come back as
 * false with a reason, and libjpeg's fatal errors reach that path through a long jump.
 */
#include "platform/capture/v4l2/v4l2_convert.h"

#include <linux/videodev2.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace dshow {

namespace {

AVPixelFormat ScaledSource(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV: return AV_PIX_FMT_YUYV422;
    case V4L2_PIX_FMT_RGB24: return AV_PIX_FMT_RGB24;
    case V4L2_PIX_FMT_BGR24: return AV_PIX_FMT_BGR24;
    default: return AV_PIX_FMT_NONE;
    }
}

std::uint32_t SourceBytesPerPixel(std::uint32_t pixelFormat) { return pixelFormat == V4L2_PIX_FMT_YUYV ? 2 : 3; }

// libjpeg reports fatal errors through error_exit, which must not return:
// it jumps back into Decode, whose frame holds nothing to destroy.
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
    // The cast holds because base is the first member of JpegErrors and so shares its address;
    // base must stay first.
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Corrupt-data warnings are common in camera MJPEG; the picture is still used.
void OnJpegMessage(j_common_ptr, int) {}

}  // namespace

// Frame rows are rounded up to a multiple of four bytes: width 642 needs 1926, plus 3 is 1929, and
// clearing the low two bits leaves 1928.
V4l2FrameConverter::V4l2FrameConverter(std::uint32_t pixelFormat, std::int32_t width, std::int32_t height,
                                       std::uint32_t bytesPerLine)
    : pixelFormat_(pixelFormat),
      width_(width),
      height_(height),
      bytesPerLine_(bytesPerLine),
      stride_(static_cast<std::size_t>((width * 3 + 3) & ~3)) {
    // A row length below what the pixels need, 0 included, is raised to the packed length; a
    // longer one is kept as padding. YUYV at width 640 needs at least 640 * 2 = 1280 bytes.
    if (bytesPerLine_ < static_cast<std::uint32_t>(width) * SourceBytesPerPixel(pixelFormat)) {
        bytesPerLine_ = static_cast<std::uint32_t>(width) * SourceBytesPerPixel(pixelFormat);
    }
    const AVPixelFormat source = ScaledSource(pixelFormat);
    if (source != AV_PIX_FMT_NONE) {
        scaler_ = sws_getContext(width, height, source, width, height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
    }
}

V4l2FrameConverter::~V4l2FrameConverter() { sws_freeContext(scaler_); }

bool V4l2FrameConverter::Converts(std::uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || ScaledSource(pixelFormat) != AV_PIX_FMT_NONE;
}

bool V4l2FrameConverter::Convert(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& frame,
                                 std::string* reason) {
    if (width_ <= 0 || height_ <= 0) {
        *reason = "no picture size";
        return false;
    }
    frame.resize(stride_ * static_cast<std::size_t>(height_));
    if (pixelFormat_ == V4L2_PIX_FMT_MJPEG) return Decode(data, size, frame, reason);
    return Scale(data, size, frame, reason);
}

bool V4l2FrameConverter::Scale(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& frame,
                               std::string* reason) {
    if (scaler_ == nullptr) {
        *reason = "no converter for the pixel format";
        return false;
    }
    // YUYV at 640 x 480 with rows of 1280 bytes needs 614400 bytes; with fewer, libswscale would
    // read past the end of the data.
    const std::size_t needed = static_cast<std::size_t>(bytesPerLine_) * static_cast<std::size_t>(height_);
    if (size < needed) {
        *reason = "picture of " + std::to_string(size) + " bytes, " + std::to_string(needed) + " expected";
        return false;
    }
    const std::uint8_t* const source[4] = {data, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {static_cast<int>(bytesPerLine_), 0, 0, 0};
    // The last row first, with a negative stride: the frame is bottom-up.
    std::uint8_t* const target[4] = {frame.data() + stride_ * static_cast<std::size_t>(height_ - 1), nullptr,
                                     nullptr, nullptr};
    const int targetStride[4] = {-static_cast<int>(stride_), 0, 0, 0};
    if (sws_scale(scaler_, source, sourceStride, 0, height_, target, targetStride) != height_) {
        *reason = "conversion failed";
        return false;
    }
    return true;
}

bool V4l2FrameConverter::Decode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& frame,
                                std::string* reason) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    // jpeg_std_error fills in every handler, so the two replacements must follow it, and all of
    // this must precede jpeg_create_decompress, which may already report an error.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnJpegError;
    errors.base.emit_message = OnJpegMessage;
    errors.message[0] = '\0';
    // Returns 0 at first, and 1 when OnJpegError jumps back out of a libjpeg call below.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        *reason = std::string("JPEG: ") + errors.message;
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    // Camera MJPEG often leaves out the Huffman tables; libjpeg-turbo then
    // uses the standard ones.
    (void)jpeg_read_header(&info, TRUE);
    // jpeg_read_header chooses a default output colour space, so this must come after it and
    // before jpeg_start_decompress.
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    // Checked before any row is written: a taller picture would make the row index below negative,
    // a wider one would overrun its row.
    if (static_cast<std::int32_t>(info.output_width) != width_ ||
        static_cast<std::int32_t>(info.output_height) != height_) {
        std::snprintf(errors.message, sizeof(errors.message), "picture of %u x %u, %d x %d expected",
                      info.output_width, info.output_height, width_, height_);
        // Destroyed without jpeg_finish_decompress, which reports an error while rows are still
        // unread.
        jpeg_destroy_decompress(&info);
        *reason = std::string("JPEG: ") + errors.message;
        return false;
    }
    while (info.output_scanline < info.output_height) {
        // Picture row y goes to frame row height - 1 - y.
        JSAMPROW row = frame.data() + stride_ * static_cast<std::size_t>(height_ - 1 -
                                                                         static_cast<std::int32_t>(info.output_scanline));
        (void)jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace dshow
