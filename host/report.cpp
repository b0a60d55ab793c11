/*
 * Builds one self-contained HTML page about a recording folder. WriteReport reads the channels,
 * lets ChannelSection turn each of them into a section of figures, SVG plots and thumbnails, and
 * writes the finished string to disk in one go. The plots share a fixed canvas: the caller chooses
 * an Axis for each direction, and X and Y map values through it to pixels, so frame, curve,
 * shading and floor lines agree. Thumbnails are decoded by libjpeg or libavcodec, encoded again as
 * small JPEGs and embedded as Base64. A picture that cannot be decoded becomes a placeholder;
 * WriteReport returns false only when reading the folder or writing the page fails.
 */
#include "host/report.h"

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/run_folder.h"

namespace vacq {
namespace {

// A target rather than an exact width for JPEG pictures, which libjpeg shrinks by powers of two
// here; pictures decoded by libavcodec are scaled to it exactly, or kept when narrower.
constexpr int kThumbnailWidth = 160;
constexpr int kThumbnailCount = 8;
constexpr int kThumbnailQuality = 70;
// Size of the whole SVG in pixels. The margins kLeft, kRight, kTop and kBottom come off it, which
// leaves 650 by 140 for the data.
constexpr int kPlotWidth = 720;
constexpr int kPlotHeight = 180;
constexpr int kHistogramBins = 40;
// With 650 pixels for the data a column is a little under one pixel wide, so the min/max drawing
// loses no visible peak. A column gives two points, hence the switch at twice this number.
constexpr std::size_t kPlotColumns = 700;  // longer series are drawn as min/max per column
constexpr double kMsPerSecond = 1000.0;

// Makes text fit for both element content and double-quoted attributes. Single quotes pass
// unchanged, so an attribute filled from here has to be written with double quotes.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Three bytes become one 24-bit number, cut into four 6-bit indexes into the alphabet. The bytes
// of "Man" are 0x4D616E and give "TWFu"; a lone 0x4D gives "TQ==".
std::string Base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for an input of fewer than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // After the loop none, one or two bytes are left. The absent bytes count as zero bits, and '='
    // fills the output up to a multiple of four characters.
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// The format must hold exactly one conversion, and it must take a double. The result is cut at 63
// characters, so this is for single numbers and not for sentences.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// ---------------------------------------------------------------------------
// Thumbnails

struct Rgb {
    // Rows run from top to bottom without padding, three bytes a pixel in the order red, green,
    // blue. The JPEG decoder, the scaler and EncodeJpeg all compute row offsets from this layout.
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3
};

// The libjpeg error handler together with the place to jump back to when an error is raised.
struct JpegErrors {
    // Has to stay the first member: libjpeg hands back a pointer to the manager, and OnJpegError
    // casts that pointer to the whole struct to reach escape.
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. Jumping
// back to the setjmp of the running decode or encode turns a broken picture into an ordinary
// failure of that one call.
extern "C" void OnJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
}

// Decodes a JPEG scaled down by libjpeg towards kThumbnailWidth.
std::optional<Rgb> DecodeJpegScaled(const std::string& jpeg, int* fullWidth, int* fullHeight) {
    jpeg_decompress_struct decompressor{};
    JpegErrors errors{};
    // jpeg_std_error fills in the whole manager, so the two overrides below must come after it.
    decompressor.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = OnJpegError;
    // Warnings about damaged data are neither printed nor counted. libjpeg goes on after a
    // warning, so a partly damaged picture can still give a thumbnail.
    errors.manager.emit_message = [](j_common_ptr, int) {};
    Rgb rgb;
    // setjmp returns 0 when it is set and 1 when OnJpegError jumps here. It stands before
    // jpeg_create_decompress so that an error raised there has somewhere to land too.
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&decompressor);
        return std::nullopt;
    }
    jpeg_create_decompress(&decompressor);
    // libjpeg reads straight from the string's memory, which therefore has to stay alive and
    // unchanged until decoding ends.
    jpeg_mem_src(&decompressor, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    // The full size is handed out right after the header, before the pixels are decoded. The
    // caller can thus learn the picture size even when decoding fails later on.
    jpeg_read_header(&decompressor, TRUE);
    *fullWidth = static_cast<int>(decompressor.image_width);
    *fullHeight = static_cast<int>(decompressor.image_height);
    // The largest of 1, 2, 4 and 8 that keeps the picture at least kThumbnailWidth wide. A width
    // of 640 gives 4 and a thumbnail of 160; 1920 stops at 8 and gives 240; a picture under 320
    // keeps its size.
    unsigned denominator = 1;
    while (denominator < 8 && decompressor.image_width / (denominator * 2) >= kThumbnailWidth) denominator *= 2;
    // The scaling takes place within the decoding itself, which is much cheaper than decoding at
    // full size and shrinking afterwards.
    decompressor.scale_num = 1;
    decompressor.scale_denom = denominator;
    // Grey pictures are widened to three components as well, so the buffer can be sized at three
    // bytes a pixel.
    decompressor.out_color_space = JCS_RGB;
    jpeg_start_decompress(&decompressor);
    // The output size, with libjpeg's own rounding, is settled by jpeg_start_decompress; the
    // buffer is sized from it and not from the header.
    rgb.width = static_cast<int>(decompressor.output_width);
    rgb.height = static_cast<int>(decompressor.output_height);
    rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
    // output_scanline is moved on by jpeg_read_scanlines, so it serves both as the loop counter
    // and as the index of the row to fill.
    while (decompressor.output_scanline < decompressor.output_height) {
        JSAMPROW row = &rgb.pixels[static_cast<std::size_t>(decompressor.output_scanline) * rgb.width * 3];
        jpeg_read_scanlines(&decompressor, &row, 1);
    }
    jpeg_finish_decompress(&decompressor);
    jpeg_destroy_decompress(&decompressor);
    return rgb;
}

// Encodes a thumbnail at kThumbnailQuality into memory. An empty vector means failure, which
// ChannelSection shows as a placeholder. The pixels must match width and height, since rows are
// read by offset without a check.
std::vector<std::uint8_t> EncodeJpeg(const Rgb& rgb) {
    jpeg_compress_struct compressor{};
    JpegErrors errors{};
    compressor.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = OnJpegError;
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_compress(&compressor);
        std::free(output);
        return {};
    }
    jpeg_create_compress(&compressor);
    // With output still null libjpeg allocates the buffer itself with malloc and enlarges it as
    // needed, which is why it is released with std::free.
    jpeg_mem_dest(&compressor, &output, &outputSize);
    compressor.image_width = static_cast<JDIMENSION>(rgb.width);
    compressor.image_height = static_cast<JDIMENSION>(rgb.height);
    compressor.input_components = 3;
    compressor.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, as it picks the defaults from it, and has to come
    // before jpeg_set_quality, whose tables it would otherwise overwrite.
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, kThumbnailQuality, TRUE);
    jpeg_start_compress(&compressor, TRUE);
    while (compressor.next_scanline < compressor.image_height) {
        // The libjpeg interface takes rows without const, but an encoder only reads them.
        JSAMPROW row = const_cast<JSAMPROW>(&rgb.pixels[static_cast<std::size_t>(compressor.next_scanline) * rgb.width * 3]);
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    // output and outputSize are final only after this call, so the copy into the vector follows
    // it.
    jpeg_finish_compress(&compressor);
    std::vector<std::uint8_t> jpeg(output, output + outputSize);
    jpeg_destroy_compress(&compressor);
    std::free(output);
    return jpeg;
}

// AV_CODEC_ID_NONE means that libavcodec has no decoder under the recorded name. DecodeGroupStart
// takes that as a request to find out by trying.
AVCodecID CodecOf(const RunChannel& channel) {
    const AVCodec* codec = avcodec_find_decoder_by_name(channel.GroupCodec().c_str());
    return codec != nullptr ? codec->id : AV_CODEC_ID_NONE;
}

// The first picture of a group, decoded and scaled to kThumbnailWidth.
std::optional<Rgb> DecodeGroupStart(const std::vector<std::string>& frames, AVCodecID codecId,
                                    const std::vector<std::uint8_t>& extraData, int* fullWidth, int* fullHeight) {
    if (frames.empty()) return std::nullopt;
    // With no known codec the first frame is tried as a JPEG, which fails at the header when it is
    // something else, and then H.264 is tried. A group known to be MJPEG ends here with whatever
    // the JPEG decoder gave.
    if (codecId == AV_CODEC_ID_MJPEG || codecId == AV_CODEC_ID_NONE) {
        auto rgb = DecodeJpegScaled(frames[0], fullWidth, fullHeight);
        if (rgb || codecId == AV_CODEC_ID_MJPEG) return rgb;
        codecId = AV_CODEC_ID_H264;  // the usual codec of a camera that sends groups
    }
    const AVCodec* codec = avcodec_find_decoder(codecId);
    if (codec == nullptr) return std::nullopt;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!context) return std::nullopt;
    if (!extraData.empty()) {
        // Decoders may read a little past the end of the extra data, so zeroed padding is added.
        // It is not counted in extradata_size. The context owns the buffer and frees it, so it has
        // to come from the av_ allocator.
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(extraData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) return std::nullopt;
        std::copy(extraData.begin(), extraData.end(), context->extradata);
        context->extradata_size = static_cast<int>(extraData.size());
    }
    // Decoding frames on several threads holds pictures back until more input arrives. One thread
    // gives the first picture soonest, and nothing more is needed.
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!frame || !packet) return std::nullopt;
    bool got = false;
    // Packets go in one by one until a picture comes out. There is one turn more than there are
    // frames: the last one sends a null packet, which makes the decoder give out a picture it
    // still holds back, for example for reordering.
    for (std::size_t i = 0; i <= frames.size() && !got; ++i) {
        if (i < frames.size()) {
            // av_new_packet adds the padding that decoders expect behind the data. The strings in
            // frames have none, hence the copy.
            if (av_new_packet(packet.get(), static_cast<int>(frames[i].size())) < 0) return std::nullopt;
            std::copy(frames[i].begin(), frames[i].end(), packet->data);
            const int sent = avcodec_send_packet(context.get(), packet.get());
            av_packet_unref(packet.get());
            // A frame the decoder rejects is passed over, so the thumbnail can come from a later
            // frame of the group.
            if (sent < 0 && sent != AVERROR(EAGAIN)) continue;
        } else {
            avcodec_send_packet(context.get(), nullptr);
        }
        got = avcodec_receive_frame(context.get(), frame.get()) == 0;
    }
    if (!got || frame->width <= 0 || frame->height <= 0) return std::nullopt;
    *fullWidth = frame->width;
    *fullHeight = frame->height;
    Rgb rgb;
    // A picture narrower than kThumbnailWidth is not enlarged.
    rgb.width = std::min(kThumbnailWidth, frame->width);
    // Keeps the proportions: 1920 by 1080 becomes 160 by 90. A very flat picture such as 4000 by
    // 10 would round to a height of 0, which the lower bound of 1 prevents.
    rgb.height = std::max(1, static_cast<int>(std::lround(static_cast<double>(frame->height) * rgb.width / frame->width)));
    SwsContext* scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                        rgb.width, rgb.height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (scaler == nullptr) return std::nullopt;
    rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
    // RGB24 is packed, so just the first plane is used; its stride is exactly three bytes a pixel,
    // as Rgb requires.
    std::uint8_t* planes[4] = {rgb.pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {rgb.width * 3, 0, 0, 0};
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    sws_freeContext(scaler);
    return rgb;
}

// ---------------------------------------------------------------------------
// Plots

struct Axis {
    // The range of values that X or Y spreads over the plot area. When high is not above low, the
    // two functions take a span of 1 in place of dividing by zero.
    double low = 0;
    double high = 1;
};

// Leaves the svg element open: whoever calls it appends the content and the closing tag. The title
// is escaped here, so it is passed as plain text.
std::string SvgOpen(const char* cssClass, const std::string& title) {
    return "<svg class=\"" + std::string(cssClass) + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kPlotHeight) + "\" viewBox=\"0 0 " +
           std::to_string(kPlotWidth) + " " + std::to_string(kPlotHeight) + "\" role=\"img\"><title>" +
           Escape(title) + "</title>";
}

// Margins around the plot area in pixels; the left and bottom ones are wider because they hold the
// tick labels and the axis names.
constexpr int kLeft = 60, kRight = 10, kTop = 10, kBottom = 30;

// Maps axis.low to pixel 60 and axis.high to 710. Values outside the axis land outside the plot
// area, so callers that may have such values clamp the result.
double X(const Axis& axis, double value) {
    const double span = axis.high > axis.low ? axis.high - axis.low : 1;
    return kLeft + (value - axis.low) / span * (kPlotWidth - kLeft - kRight);
}
// SVG counts y downwards, so the value is subtracted from the bottom edge: axis.low lands at pixel
// 150 and axis.high at 10.
double Y(const Axis& axis, double value) {
    const double span = axis.high > axis.low ? axis.high - axis.low : 1;
    return kPlotHeight - kBottom - (value - axis.low) / span * (kPlotHeight - kTop - kBottom);
}

// A tick label in a few characters: 1.2k, 3.4M.
std::string Tick(double value) {
    // The sign is left aside for choosing the unit, so -15000 becomes -15k. Values below 10000 are
    // written without a suffix: 1200 stays 1200.
    const double size = std::fabs(value);
    if (size >= 1e6) return Format("%.3gM", value / 1e6);
    if (size >= 1e4) return Format("%.3gk", value / 1e3);
    return Format("%.4g", value);
}

std::string Frame(const Axis& x, const Axis& y, const std::string& xLabel, const std::string& yLabel) {
    std::string svg = "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop) + "\" width=\"" +
                      std::to_string(kPlotWidth - kLeft - kRight) + "\" height=\"" +
                      std::to_string(kPlotHeight - kTop - kBottom) + "\" fill=\"#fafafa\" stroke=\"#999\"/>";
    // Five ticks at the quarters of each axis, ends included. They are not rounded to even
    // numbers, so an axis from 0 to 110 is labelled 0, 27.5, 55, 82.5 and 110.
    for (int i = 0; i <= 4; ++i) {
        const double yValue = y.low + (y.high - y.low) * i / 4;
        const double xValue = x.low + (x.high - x.low) * i / 4;
        svg += "<text x=\"" + Format("%.1f", kLeft - 4) + "\" y=\"" + Format("%.1f", Y(y, yValue) + 4) +
               "\" font-size=\"10\" text-anchor=\"end\">" + Tick(yValue) + "</text>";
        svg += "<text x=\"" + Format("%.1f", X(x, xValue)) + "\" y=\"" + std::to_string(kPlotHeight - kBottom + 12) +
               "\" font-size=\"10\" text-anchor=\"middle\">" + Tick(xValue) + "</text>";
    }
    svg += "<text x=\"" + std::to_string(kPlotWidth / 2) + "\" y=\"" + std::to_string(kPlotHeight - 4) +
           "\" font-size=\"11\" text-anchor=\"middle\">" + Escape(xLabel) + "</text>";
    svg += "<text x=\"12\" y=\"" + std::to_string(kPlotHeight / 2) + "\" font-size=\"11\" text-anchor=\"middle\" "
           "transform=\"rotate(-90 12 " + std::to_string(kPlotHeight / 2) + ")\">" + Escape(yLabel) + "</text>";
    return svg;
}

// Stands in for a plot without values. It has the same canvas and class as the real plot, so the
// page keeps its layout.
std::string NoData(const char* cssClass, const std::string& title) {
    return SvgOpen(cssClass, title) + "<text x=\"" + std::to_string(kPlotWidth / 2) + "\" y=\"" +
           std::to_string(kPlotHeight / 2) + "\" text-anchor=\"middle\" font-size=\"13\">no data</text></svg>";
}

// A span of x to mark on a plot (an outage of the camera).
struct Span {
    // Both ends are in the units of the plot's x axis; for outages that is seconds since the first
    // stamp.
    double from = 0;
    double to = 0;
    std::string title;
};

// Both ends are held within the plot area. The width has a minimum of 1.5 pixels, so an outage of
// no length, or one far shorter than a pixel, can still be seen.
std::string SpanMarks(const Axis& x, const std::vector<Span>& spans) {
    std::string svg;
    for (const Span& span : spans) {
        const double left = std::clamp(X(x, span.from), double(kLeft), double(kPlotWidth - kRight));
        const double right = std::clamp(X(x, span.to), double(kLeft), double(kPlotWidth - kRight));
        svg += "<rect class=\"outage\" fill=\"#f3b0b0\" fill-opacity=\"0.6\" x=\"" + Format("%.1f", left) +
               "\" y=\"" + std::to_string(kTop) + "\" width=\"" + Format("%.1f", std::max(1.5, right - left)) +
               "\" height=\"" + std::to_string(kPlotHeight - kTop - kBottom) + "\"><title>" + Escape(span.title) +
               "</title></rect>";
    }
    return svg;
}

// A line through (x, y), drawn as min/max per column when long; spans are
// shaded behind it.
std::string LinePlot(const char* cssClass, const std::string& title, const std::vector<double>& xs,
                     const std::vector<double>& ys, const std::string& xLabel, const std::string& yLabel,
                     std::optional<double> reference, const std::vector<Span>& spans = {}) {
    // Outages without a single interval are still worth a plot, so both lists have to be empty for
    // the placeholder.
    if (xs.empty() && spans.empty()) return NoData(cssClass, title);
    // Starts as an empty range, so that with no points the spans alone set the axis. With points
    // the range is taken from the first and last x, which relies on xs being in ascending order.
    Axis x{INFINITY, -INFINITY};
    if (!xs.empty()) x = Axis{xs.front(), xs.back()};
    for (const Span& span : spans) {
        x.low = std::min(x.low, span.from);
        x.high = std::max(x.high, span.to);
    }
    if (x.high <= x.low) x.high = x.low + 1;
    // The y axis starts at zero and ends a tenth above the largest value, so the top of the curve
    // does not touch the frame. The reference counts as a value here, which keeps its line
    // visible.
    Axis y{0, ys.empty() ? 0 : *std::max_element(ys.begin(), ys.end())};
    if (reference) y.high = std::max(y.high, *reference);
    y.high = y.high > 0 ? y.high * 1.1 : 1;
    std::string points;
    auto add = [&](double px, double py) { points += Format("%.1f", X(x, px)) + "," + Format("%.1f", Y(y, py)) + " "; };
    if (xs.size() <= 2 * kPlotColumns) {
        for (std::size_t i = 0; i < xs.size(); ++i) add(xs[i], ys[i]);
    } else {
        std::size_t i = 0;
        // One pass over the points: i moves on through xs while the columns divide the axis into
        // equal parts. Short peaks survive, because both the least and the greatest y of a column
        // are drawn.
        for (std::size_t column = 0; column < kPlotColumns; ++column) {
            const double end = x.low + (x.high - x.low) * static_cast<double>(column + 1) / kPlotColumns;
            // The pair is drawn at the x of the column's first point. The index is limited because
            // i may already be past the end, as when an outage stretches the axis beyond the last
            // point.
            double low = INFINITY, high = -INFINITY, at = xs[std::min(i, xs.size() - 1)];
            // The last column takes whatever is left, so that rounding in end cannot lose the
            // final points.
            for (; i < xs.size() && (xs[i] <= end || column + 1 == kPlotColumns); ++i) {
                low = std::min(low, ys[i]);
                high = std::max(high, ys[i]);
            }
            // low stays above high when no point fell into the column; the line then runs straight
            // across the gap.
            if (low > high) continue;
            add(at, low);
            add(at, high);
        }
    }
    // SVG paints in document order: the spans lie over the background of the frame and under the
    // reference and the curve.
    std::string svg = SvgOpen(cssClass, title) + Frame(x, y, xLabel, yLabel) + SpanMarks(x, spans);
    if (reference) {
        svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kPlotWidth - kRight) + "\" y1=\"" +
               Format("%.1f", Y(y, *reference)) + "\" y2=\"" + Format("%.1f", Y(y, *reference)) +
               "\" stroke=\"#2a2\" stroke-dasharray=\"4 3\"/>";
    }
    svg += "<polyline fill=\"none\" stroke=\"#c33\" stroke-width=\"1\" points=\"" + points + "\"/>";
    // Dots help to tell single points apart while there are few; with more of them they would hide
    // the line.
    if (xs.size() <= 200) {
        for (std::size_t i = 0; i < xs.size(); ++i) {
            svg += "<circle r=\"1.8\" fill=\"#c33\" cx=\"" + Format("%.1f", X(x, xs[i])) + "\" cy=\"" +
                   Format("%.1f", Y(y, ys[i])) + "\"/>";
        }
    }
    return svg + "</svg>";
}

// Bars of values over equal steps of x, starting at x0.
std::string BarPlot(const char* cssClass, const std::string& title, double x0, double step,
                    const std::vector<double>& values, const std::string& xLabel, const std::string& yLabel) {
    if (values.empty()) return NoData(cssClass, title);
    // The axis ends at the right edge of the last bar, not at its start, hence size() steps and
    // not one less.
    Axis x{x0, x0 + step * static_cast<double>(values.size())};
    Axis y{0, *std::max_element(values.begin(), values.end())};
    y.high = y.high > 0 ? y.high * 1.1 : 1;
    std::string svg = SvgOpen(cssClass, title) + Frame(x, y, xLabel, yLabel);
    // Bars stand on zero, so values must not be negative, or the height would be. Half a pixel is
    // left between neighbours: 40 bins over 650 pixels take 16.25 each and are drawn 15.75 wide.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double left = X(x, x0 + step * static_cast<double>(i));
        const double right = X(x, x0 + step * static_cast<double>(i + 1));
        const double top = Y(y, values[i]);
        svg += "<rect fill=\"#37a\" x=\"" + Format("%.1f", left) + "\" y=\"" + Format("%.1f", top) + "\" width=\"" +
               Format("%.1f", std::max(0.5, right - left - 0.5)) + "\" height=\"" + Format("%.1f", Y(y, 0) - top) +
               "\"><title>" + Format("%.4g", x0 + step * static_cast<double>(i)) + ": " + Format("%.6g", values[i]) +
               "</title></rect>";
    }
    return svg + "</svg>";
}

// ---------------------------------------------------------------------------
// Stamp quality. With capture-time stamps a picture's stamp is the time the
// camera took it plus one constant, so (arrival at the host - stamp) is the
// link's and the host's delay plus that constant: its floor stays level where
// the stamps are right. A floor that slopes is stamps drifting from the host
// clock; the spread above it is the jitter the stamps have taken out; a
// re-anchor starts a new constant.

struct DelayPoint {
    // Negative for a picture that arrived at a time before the first stamp.
    double seconds = 0;  // arrival, since the channel's first stamp
    double ms = 0;       // arrival - stamp
};

// A window's least delay counts for the floor's slope unless it lies more than
// this many median deviations (at least kFloorLeastSpreadMs) above the others'.
constexpr double kFloorOutlierSpread = 3.0;
// Keeps the bound from closing in when the windows agree almost perfectly: with deviations near
// zero, ordinary variation would otherwise count as an outlier.
constexpr double kFloorLeastSpreadMs = 0.5;

// Takes a copy, since nth_element reorders the values. An even count gives the upper of the two
// middle values: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// A straight line in time and delay, anchored at its start, so atFrom is the delay at from and not
// at second zero.
struct FloorLine {
    double from = 0;  // seconds
    double to = 0;
    double atFrom = 0;  // ms
    double slope = 0;   // ms per second
    double At(double seconds) const { return atFrom + slope * (seconds - from); }
};

// The floor under the points of one stretch: a line fitted to the least
// delay of each of its windows, leaving out windows whose least lies far
// above the others' (a window of pictures held through a stall, of a
// backlog), then moved down until no point lies below it.
FloorLine FitFloor(const std::vector<DelayPoint>& points, double from, double to) {
    FloorLine line{from, to, 0, 0};
    if (points.empty()) return line;
    // About ten points to a window, from 1 up to 20 windows: 57 points give 5, and from 200 points
    // on there are 20.
    const std::size_t windows = std::clamp<std::size_t>(points.size() / 10, 1, 20);
    // A stretch whose points share one time has no length; the tiny minimum avoids a division by
    // zero.
    const double width = std::max(to - from, 1e-9) / static_cast<double>(windows);
    std::vector<DelayPoint> least(windows, DelayPoint{0, INFINITY});
    for (const DelayPoint& point : points) {
        // Over 0 to 100 s with 5 windows, a point at 47 s falls into window 2. One at exactly 100
        // s would get index 5 and is moved into the last window.
        const auto w = std::min(windows - 1, static_cast<std::size_t>(std::max(0.0, (point.seconds - from) / width)));
        if (point.ms < least[w].ms) least[w] = point;
    }
    // Windows without a point still hold infinity and would spoil the median and the sums.
    std::erase_if(least, [](const DelayPoint& point) { return !std::isfinite(point.ms); });
    std::vector<double> values;
    for (const DelayPoint& point : least) values.push_back(point.ms);
    const double median = Median(values);
    std::vector<double> deviations;
    for (double value : values) deviations.push_back(std::fabs(value - median));
    // Least delays of 10.0, 10.2, 10.1, 10.3 and 45 ms have the median 10.2 and a median deviation
    // of 0.1, raised to 0.5, so the bound is 11.7 and 45 is left out. Low values are not cut, as
    // they are the floor. The median itself is within the bound, so at least one window remains.
    const double bound = median + kFloorOutlierSpread * std::max(Median(deviations), kFloorLeastSpreadMs);
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const DelayPoint& point : least) {
        if (point.ms > bound) continue;
        n += 1;
        sx += point.seconds;
        sy += point.ms;
        sxx += point.seconds * point.seconds;
        sxy += point.seconds * point.ms;
    }
    // Least-squares slope over the windows kept. With one window, or with times that hardly
    // differ, there is no slope to find and the floor is taken as level.
    const double denominator = n * sxx - sx * sx;
    line.slope = n >= 2 && denominator > 1e-12 ? (n * sxy - sx * sy) / denominator : 0.0;
    line.atFrom = INFINITY;
    // Keeps the slope and lowers the line onto the lowest point, so the distances StampQuality
    // measures from it are not negative, apart from rounding.
    for (const DelayPoint& point : points) line.atFrom = std::min(line.atFrom, point.ms - line.slope * (point.seconds - from));
    return line;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// Draws delay against arrival time with a fitted floor for each stretch between re-anchors, and
// sums it up in the caption. ChannelSection calls it for channels with capture-time stamps;
// without entries it adds nothing to the page.
std::string StampQuality(const RunChannel& channel) {
    const auto& entries = channel.entries;
    const double ticks = channel.TicksPerSecond();
    if (entries.empty()) return std::string();
    const double first = static_cast<double>(entries.front().timeStamp);
    // Over the time the pictures arrived, where the re-anchors (traced as
    // they happen) fall among them. A group is handed on when the next
    // group's key frame arrives: its arrival is that key frame's, whose stamp
    // is the next group's.
    std::vector<DelayPoint> points;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t stamped = channel.motion ? i + 1 : i;
        // The last group has no successor to take a stamp from and gives no point. An arrival of 0
        // stands for an entry without a recorded arrival.
        if (stamped >= entries.size() || entries[i].arrival == 0) continue;
        const std::int64_t stamp = entries[stamped].timeStamp;
        // Arrivals and stamps count the same ticks from the same zero, so they can be subtracted
        // directly. With 90000 ticks per second a difference of 4500 is 50 ms.
        points.push_back({(static_cast<double>(entries[i].arrival) - first) / ticks,
                          static_cast<double>(entries[i].arrival - stamp) / ticks * kMsPerSecond});
    }
    // Written in arrival order already; kept so for recordings edited by hand.
    std::stable_sort(points.begin(), points.end(),
                     [](const DelayPoint& a, const DelayPoint& b) { return a.seconds < b.seconds; });
    std::vector<double> anchors;  // seconds
    std::vector<std::string> anchorTitles;
    for (const RunEvent& event : channel.events) {
        if (event.event != "reanchor") continue;
        anchors.push_back((static_cast<double>(event.timeStamp) - first) / ticks);
        anchorTitles.push_back(event.detail);
    }
    std::string html = "<figure class=\"plot stamp-quality\">";
    const char* title = "arrival minus stamp";
    if (points.size() < 2) {
        html += NoData("stamp-quality", title) +
                "<figcaption>Stamp quality: fewer than two pictures with their arrival recorded (recordings "
                "made before vacq recorded arrivals have none)</figcaption></figure>";
        return html;
    }
    // One floor per stretch between re-anchors.
    std::vector<FloorLine> floors;
    std::vector<std::size_t> floorPoints;
    std::vector<double> excess;
    // Index of the first point not yet given to a stretch. Points and anchors are both walked
    // forwards, which needs both in time order.
    std::size_t next = 0;
    for (std::size_t k = 0; k <= anchors.size(); ++k) {
        const double from = k == 0 ? points.front().seconds : anchors[k - 1];
        const double to = k == anchors.size() ? points.back().seconds : anchors[k];
        std::vector<DelayPoint> stretch;
        // A point at exactly the time of a re-anchor belongs to the new stretch. The last stretch
        // takes all the remaining points, the one at its own end included.
        while (next < points.size() && (k == anchors.size() || points[next].seconds < to)) {
            stretch.push_back(points[next++]);
        }
        if (stretch.empty()) continue;
        // The floor spans the first to the last point of its stretch, not from anchor to anchor,
        // so it is not drawn over times without pictures.
        const FloorLine floor = FitFloor(stretch, std::max(from, stretch.front().seconds), stretch.back().seconds);
        for (const DelayPoint& point : stretch) excess.push_back(point.ms - floor.At(point.seconds));
        floors.push_back(floor);
        floorPoints.push_back(stretch.size());
    }
    // The stretch with the most pictures tells the drift.
    const FloorLine* longest = &floors.front();
    for (std::size_t k = 0; k < floors.size(); ++k) {
        // On a tie the earlier stretch stays.
        if (floorPoints[k] > floorPoints[longest - floors.data()]) longest = &floors[k];
    }

    Axis x{points.front().seconds, points.back().seconds};
    if (x.high <= x.low) x.high = x.low + 1;
    Axis y{INFINITY, -INFINITY};
    for (const DelayPoint& point : points) {
        y.low = std::min(y.low, point.ms);
        y.high = std::max(y.high, point.ms);
    }
    // The delay contains an arbitrary constant, so this axis follows the data and does not start
    // at zero. The margin of at least 1 ms also gives a range when all delays are equal.
    const double margin = std::max(1.0, (y.high - y.low) * 0.05);
    y.low -= margin;
    y.high += margin;
    std::string svg = SvgOpen("stamp-quality", title) +
                      Frame(x, y, "arrival, seconds since the first stamp", "arrival - stamp (ms)");
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        // A re-anchor can lie before the first or after the last arrival; its mark is then drawn
        // at the edge of the plot.
        const double at = std::clamp(X(x, anchors[k]), double(kLeft), double(kPlotWidth - kRight));
        svg += "<line class=\"reanchor\" stroke=\"#e80\" stroke-width=\"1.5\" x1=\"" + Format("%.1f", at) + "\" x2=\"" +
               Format("%.1f", at) + "\" y1=\"" + std::to_string(kTop) + "\" y2=\"" +
               std::to_string(kPlotHeight - kBottom) + "\"><title>re-anchored: " + Escape(anchorTitles[k]) +
               "</title></line>";
    }
    if (points.size() <= 2 * kPlotColumns) {
        for (const DelayPoint& point : points) {
            svg += "<circle r=\"1.5\" fill=\"#37a\" cx=\"" + Format("%.1f", X(x, point.seconds)) + "\" cy=\"" +
                   Format("%.1f", Y(y, point.ms)) + "\"/>";
        }
    } else {
        // Long recordings: the least and the most delay per column.
        std::vector<double> low(kPlotColumns, INFINITY), high(kPlotColumns, -INFINITY);
        for (const DelayPoint& point : points) {
            // The last point lies at the very end of the axis and would get index 700; it goes
            // into column 699.
            const auto column = std::min(kPlotColumns - 1, static_cast<std::size_t>((point.seconds - x.low) /
                                                                                   (x.high - x.low) * kPlotColumns));
            low[column] = std::min(low[column], point.ms);
            high[column] = std::max(high[column], point.ms);
        }
        for (std::size_t column = 0; column < kPlotColumns; ++column) {
            // No picture arrived in this column.
            if (low[column] > high[column]) continue;
            const double at = x.low + (x.high - x.low) * (static_cast<double>(column) + 0.5) / kPlotColumns;
            svg += "<line stroke=\"#37a\" x1=\"" + Format("%.1f", X(x, at)) + "\" x2=\"" + Format("%.1f", X(x, at)) +
                   "\" y1=\"" + Format("%.1f", Y(y, low[column])) + "\" y2=\"" +
                   Format("%.1f", Y(y, high[column]) - 0.5) + "\"/>";
        }
    }
    // Drawn after the points, so the floor stays visible on top of them.
    for (const FloorLine& floor : floors) {
        svg += "<line class=\"floor\" stroke=\"#2a2\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\" x1=\"" +
               Format("%.1f", X(x, floor.from)) + "\" x2=\"" + Format("%.1f", X(x, floor.to)) + "\" y1=\"" +
               Format("%.1f", Y(y, floor.At(floor.from))) + "\" y2=\"" + Format("%.1f", Y(y, floor.At(floor.to))) +
               "\"/>";
    }
    svg += "</svg>";
    char caption[400];
    // The slope is in ms per second, so times 1000 it is in parts per million: 0.05 ms per second
    // is 50 ppm. Drift comes from the longest stretch alone, while the values above the floor
    // cover the pictures of all stretches.
    std::snprintf(caption, sizeof caption,
                  "Stamp quality: each %s's arrival at the host minus its stamp, with the fitted floor (dashed) "
                  "and %zu re-anchor%s (orange). Over the stretch with the most pictures (%.1f s) the floor moves by %+.2f ms "
                  "(%+.0f ppm); above the floor: median %.2f ms, 95 %% %.2f ms, most %.2f ms.",
                  channel.motion ? "group's key frame" : "picture", anchors.size(), anchors.size() == 1 ? "" : "s",
                  longest->to - longest->from, longest->slope * (longest->to - longest->from),
                  longest->slope * 1000.0, Percentile(excess, 0.5), Percentile(excess, 0.95),
                  *std::max_element(excess.begin(), excess.end()));
    return html + svg + "<figcaption>" + caption + "</figcaption></figure>";
}

// ---------------------------------------------------------------------------

std::string Row(const std::string& label, const std::string& value) {
    // The label is escaped but the value is not, because values carry entities such as &times;.
    // Text from the recording has to be escaped by the caller.
    return "<tr><th>" + Escape(label) + "</th><td>" + value + "</td></tr>";
}

// Puts together the section of one channel: a check of its files, the table of figures, the plots
// and the thumbnails. Every recorded file is looked up on disk here, and pictures are opened as
// well, so the time it takes grows with the recording.
std::string ChannelSection(const RunChannel& channel) {
    const double ticks = channel.TicksPerSecond();
    const auto& entries = channel.entries;
    const char* unit = channel.motion ? "groups" : "pictures";
    std::string html = "<section class=\"channel\" data-packet-id=\"" + std::to_string(channel.packetId) + "\">";
    html += "<h2>" + std::to_string(channel.packetId) + " " + Escape(channel.name) + " <small>(" +
            (channel.motion ? "groups of pictures" : "pictures") + ")</small></h2>";

    // What a damaged file is: missing, another size than its row says, or a
    // picture without the start and end markers of a JPEG.
    std::uint64_t damaged = static_cast<std::uint64_t>(channel.Number("unreadable"));
    std::uint64_t frames = 0, bytes = 0;
    for (const RunEntry& entry : entries) {
        frames += static_cast<std::uint64_t>(std::max(0, entry.frameCount));
        bytes += entry.size;
        const std::string path = channel.folder + "/" + entry.file;
        std::error_code code;
        const auto size = std::filesystem::file_size(path, code);
        // The error code form of file_size does not throw: a missing file sets code and counts as
        // damaged like one of the wrong size.
        bool good = !code && size == entry.size;
        if (good && !channel.motion) {
            std::ifstream file(path, std::ios::binary);
            unsigned char head[2] = {}, tail[2] = {};
            file.read(reinterpret_cast<char*>(head), 2);
            file.seekg(-2, std::ios::end);
            file.read(reinterpret_cast<char*>(tail), 2);
            // A file shorter than two bytes fails the reads, and the stream state turns that into
            // damaged. Just the two ends are compared, so damage in the middle is not noticed
            // here.
            good = file && head[0] == 0xFF && head[1] == 0xD8 && tail[0] == 0xFF && tail[1] == 0xD9;
        }
        damaged += good ? 0 : 1;
    }
    // Each camera is judged at its own rate.
    const RunRate runRate = channel.Rate();
    const double rate = runRate.hz;
    // -1 stands for a duration that was not recorded, which leaves the expectation at "unknown"; a
    // duration of 0 is valid and expects no frames.
    const double seconds = channel.Number("seconds", -1);
    std::string expected = "unknown";
    if (rate > 0 && seconds >= 0) {
        const double expectedFrames = rate * seconds;
        expected = Format("%.0f", expectedFrames) + " frames (" + Format("%.4g", rate) + " per second, " +
                   Escape(runRate.source) + ", &times; " + Format("%.1f", seconds) + " s)";
    }
    if (!runRate.note.empty()) expected += "; " + Escape(runRate.note);
    std::string delivered = std::to_string(entries.size()) + " " + unit;
    if (channel.motion) delivered += ", " + std::to_string(frames) + " frames";
    // Needs a duration above zero, as it divides by it. At 25 frames per second over 60 s, 1500
    // are expected, and 1470 delivered give 98.0 %.
    if (rate > 0 && seconds > 0) delivered += " (" + Format("%.1f", 100.0 * static_cast<double>(frames) / (rate * seconds)) + " % of expected)";
    // Stays 0 with fewer than two entries; the bytes per second further down are left out in that
    // case.
    const double span = entries.size() > 1 ? static_cast<double>(entries.back().timeStamp - entries.front().timeStamp) / ticks : 0;

    // Everything not recorded, with what each part was; recordings made
    // before the parts were written show the total alone.
    std::string dropped = Escape(channel.Text("dropped", "unknown"));
    std::string parts;
    const std::pair<const char*, const char*> dropParts[] = {
        {"dropped_during_start", channel.motion ? "before the first key frame" : "during start"},
        {"dropped_after_stop", "after the stop"},
        {"dropped_too_big", "too big"},
        {"dropped_queue", "queue full"}};
    for (const auto& [key, what] : dropParts) {
        // Parts with a count of zero or without an entry are not listed.
        if (channel.Number(key) > 0) parts += (parts.empty() ? "" : ", ") + Escape(channel.Text(key)) + " " + what;
    }
    if (!parts.empty()) dropped += " (" + parts + ")";
    std::string damagedText = std::to_string(damaged) + (damaged == 1 ? " file" : " files");
    if (channel.Number("damaged") > 0) {
        damagedText += "; " + Escape(channel.Text("damaged")) + " pictures the driver found damaged (recorded all the same)";
    }
    std::string result = Escape(channel.Text("result", "not recorded"));
    if (!channel.Text("cause").empty()) result += " (" + Escape(channel.Text("cause")) + ")";

    // The camera's outages, from the events.
    std::vector<Span> outages;
    double outageSeconds = 0;
    const double firstStamp = entries.empty() ? 0 : static_cast<double>(entries.front().timeStamp);
    // A "lost" event is paired with the first later "back" or "end". If neither follows, the
    // outage has no length and is marked as not back; one closed by "end" has a length and is
    // marked the same way.
    for (std::size_t i = 0; i < channel.events.size(); ++i) {
        if (channel.events[i].event != "lost") continue;
        const double from = static_cast<double>(channel.events[i].timeStamp);
        double to = from;
        bool back = false;
        for (std::size_t k = i + 1; k < channel.events.size(); ++k) {
            if (channel.events[k].event == "back" || channel.events[k].event == "end") {
                to = static_cast<double>(channel.events[k].timeStamp);
                back = channel.events[k].event == "back";
                break;
            }
        }
        outageSeconds += (to - from) / ticks;
        // Measured from the first stamp like the x values of the interval plot, so that the
        // shading falls in the right place there.
        outages.push_back({(from - firstStamp) / ticks, (to - firstStamp) / ticks,
                           "camera lost for " + Format("%.1f", (to - from) / ticks) + " s" + (back ? "" : ", not back")});
    }

    html += "<table class=\"figures\">";
    html += Row("result", result);
    html += Row("delivered", delivered);
    html += Row("expected", expected);
    html += Row("dropped", dropped);
    html += Row("damaged", damagedText);
    html += Row("not written", Escape(channel.Text("not_written", "unknown")));
    if (channel.Number("repeats_dropped") > 0) html += Row("repeated, dropped", Escape(channel.Text("repeats_dropped")));
    if (channel.Number("skipped_before_start") > 0) {
        html += Row("skipped before the start", Escape(channel.Text("skipped_before_start")) + " packets");
    }
    // The row depends on the summary having the entry, so "none" is not claimed for a recording
    // that did not keep track of outages. The number itself comes from the events.
    if (channel.summary.count("outages")) {
        html += Row("outages", outages.empty() ? std::string("none")
                                               : std::to_string(outages.size()) + " (" + Format("%.1f", outageSeconds) +
                                                     " s in all; shaded on the interval plot)");
    }
    if (channel.Number("driver_counts") > 0) {
        char counts[512];
        std::snprintf(counts, sizeof counts,
                      "received %s, transmitted %s, dropped %s (too big %s, during start %s, after stop %s); packet "
                      "flags: key frame %s, null %s, corrupt %s, other %s, skipped %s",
                      channel.Text("driver_received").c_str(), channel.Text("driver_transmitted").c_str(),
                      channel.Text("driver_dropped").c_str(), channel.Text("dropped_too_big").c_str(),
                      channel.Text("dropped_during_start").c_str(), channel.Text("dropped_after_stop").c_str(),
                      channel.Text("key_frames").c_str(), channel.Text("null_flags").c_str(),
                      channel.Text("corrupt").c_str(), channel.Text("other_flags").c_str(),
                      channel.Text("skipped").c_str());
        // The counts come from the recording as text and not as numbers, so the finished sentence
        // is escaped.
        html += Row("counted by the driver", Escape(counts));
    }
    html += Row("bytes", std::to_string(bytes) + (span > 0 ? " (" + Format("%.0f", static_cast<double>(bytes) / span) + " per second)" : ""));
    html += Row("stamps", (entries.empty() ? std::string("none") : Format("%.3f", span) + " s from the first to the last") +
                              (channel.Text("time_stamps") == "capture" ? ", capture time" : channel.Text("time_stamps") == "arrival" ? ", arrival" : ""));
    html += "</table>";

    // Interval between stamps, over the recording and as a histogram.
    std::vector<double> at, interval;
    // Starts at the second entry: n entries give n - 1 intervals, each placed at the time of its
    // later stamp.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        at.push_back(static_cast<double>(entries[i].timeStamp - entries.front().timeStamp) / ticks);
        interval.push_back(static_cast<double>(entries[i].timeStamp - entries[i - 1].timeStamp) / ticks * kMsPerSecond);
    }
    std::optional<double> nominal;
    if (rate > 0) {
        // A group spans its frames: the usual group is the one seen most often.
        std::map<std::int32_t, std::size_t> groupsOfSize;
        for (const RunEntry& entry : entries) ++groupsOfSize[entry.frameCount];
        std::int32_t usual = 1;
        std::size_t seen = 0;
        for (const auto& [size, times] : groupsOfSize) {
            // The map runs from small to large sizes and a tie does not replace the earlier one,
            // so the smaller group size wins.
            if (times > seen) usual = size, seen = times;
        }
        // At 25 frames per second a picture is due every 40 ms; with groups of mostly 50 frames
        // the expected interval is 2000 ms.
        nominal = kMsPerSecond / rate * (channel.motion ? std::max(1, usual) : 1);
    }
    html += "<figure class=\"plot interval-plot\">" +
            LinePlot("interval-plot", "interval between stamps", at, interval, "seconds since the first stamp",
                     "interval (ms)", nominal, outages) +
            "<figcaption>Interval between consecutive stamps over the recording" +
            (nominal ? " (dashed: " + Format("%.1f", *nominal) + " ms expected)" : std::string()) +
            (outages.empty() ? std::string() : "; shaded: the camera's outages") + "</figcaption></figure>";
    // With arrival stamps the difference would not say anything about the quality of the stamps.
    if (channel.Text("time_stamps") == "capture") html += StampQuality(channel);
    std::vector<double> histogram;
    double binWidth = 1;
    if (!interval.empty()) {
        const double high = *std::max_element(interval.begin(), interval.end());
        // The bins share the range from 0 to the longest interval. If that is not above zero, a
        // width of 1 avoids dividing by zero.
        binWidth = high > 0 ? high / kHistogramBins : 1;
        histogram.assign(kHistogramBins, 0);
        for (double value : interval) {
            // With a longest interval of 80 ms a bin is 2 ms wide and 33 ms goes into bin 16. The
            // longest one itself would get index 40 and is put into the last bin; negative
            // intervals, from stamps that step back, go into the first.
            const auto bin = std::min<std::size_t>(kHistogramBins - 1, static_cast<std::size_t>(std::max(0.0, value / binWidth)));
            histogram[bin] += 1;
        }
    }
    html += "<figure class=\"plot interval-histogram\">" +
            BarPlot("interval-histogram", "histogram of intervals", 0, binWidth, histogram, "interval (ms)", "count") +
            "<figcaption>Histogram of the intervals</figcaption></figure>";

    // Bytes per second of the recording.
    std::vector<double> perSecond;
    for (const RunEntry& entry : entries) {
        const double offset = static_cast<double>(entry.timeStamp - entries.front().timeStamp) / ticks;
        // A group counts in full in the second of its stamp, even if its frames last longer.
        // Stamps before the first one fall into second 0.
        const auto second = static_cast<std::size_t>(std::max(0.0, offset));
        // The vector grows up to the largest second seen, so one stamp far off would ask for a
        // huge amount of memory. Entries more than 366 days after the first are left out.
        if (second >= 366u * 24 * 3600) continue;
        if (perSecond.size() <= second) perSecond.resize(second + 1, 0);
        perSecond[second] += static_cast<double>(entry.size);
    }
    html += "<figure class=\"plot bytes-per-second\">" +
            BarPlot("bytes-per-second", "bytes per second", 0, 1, perSecond, "second of the recording", "bytes") +
            "<figcaption>Bytes per second</figcaption></figure>";

    if (channel.motion) {
        // Groups get two more plots, of bytes and of frames over time, with no reference line
        // because there is no nominal value for either.
        std::vector<double> sizes, counts;
        for (const RunEntry& entry : entries) {
            sizes.push_back(static_cast<double>(entry.size));
            counts.push_back(entry.frameCount);
        }
        std::vector<double> starts;
        for (const RunEntry& entry : entries) starts.push_back(static_cast<double>(entry.timeStamp - entries.front().timeStamp) / ticks);
        html += "<figure class=\"plot group-sizes\">" +
                LinePlot("group-sizes", "group sizes", starts, sizes, "seconds since the first stamp", "bytes", std::nullopt) +
                "<figcaption>Size of each group of pictures</figcaption></figure>";
        html += "<figure class=\"plot group-frames\">" +
                LinePlot("group-frames", "frames per group", starts, counts, "seconds since the first stamp", "frames", std::nullopt) +
                "<figcaption>Frames per group of pictures</figcaption></figure>";
    }

    // Thumbnails spread over the recording.
    html += "<div class=\"thumbnails\">";
    // With fewer entries than thumbnails every entry is shown once.
    const std::size_t count = std::min<std::size_t>(kThumbnailCount, entries.size());
    const AVCodecID codec = channel.motion ? CodecOf(channel) : AV_CODEC_ID_MJPEG;
    const std::vector<std::uint8_t> extraData = channel.ExtraData();
    std::string pictureSize;
    for (std::size_t k = 0; k < count; ++k) {
        // Spreads the picks evenly with the first and last entry included: of 100 entries, k = 1
        // picks 14 and k = 7 picks 99. A single thumbnail is handled apart, as count - 1 would be
        // zero.
        const std::size_t i = count == 1 ? 0 : k * (entries.size() - 1) / (count - 1);
        const RunEntry& entry = entries[i];
        std::string bytesRead;
        std::optional<Rgb> rgb;
        int width = 0, height = 0;
        if (ReadWholeFile(channel.folder + "/" + entry.file, &bytesRead)) {
            if (channel.motion) {
                std::vector<std::string> groupFrames;
                if (SplitGroup(bytesRead, &groupFrames)) rgb = DecodeGroupStart(groupFrames, codec, extraData, &width, &height);
            } else {
                rgb = DecodeJpegScaled(bytesRead, &width, &height);
            }
        }
        // Taken from the first thumbnail whose size is known, even if that picture could not be
        // decoded to the end.
        if (width > 0 && pictureSize.empty()) pictureSize = std::to_string(width) + " &times; " + std::to_string(height);
        const double offset = static_cast<double>(entry.timeStamp - entries.front().timeStamp) / ticks;
        html += "<figure class=\"thumbnail\">";
        // A file that cannot be read, decoded or encoded again leaves this empty, and the
        // placeholder below takes its place.
        const std::vector<std::uint8_t> jpeg = rgb ? EncodeJpeg(*rgb) : std::vector<std::uint8_t>();
        if (!jpeg.empty()) {
            html += "<img alt=\"" + Escape(entry.file) + "\" width=\"" + std::to_string(rgb->width) + "\" height=\"" +
                    std::to_string(rgb->height) + "\" src=\"data:image/jpeg;base64," + Base64(jpeg) + "\"/>";
        } else {
            html += "<div class=\"missing\">cannot be shown</div>";
        }
        html += "<figcaption>" + Format("%+.3f s", offset) + "<br/><span class=\"stamp\">stamp " +
                std::to_string(entry.timeStamp) + "</span><br/>" + Escape(entry.file) + "</figcaption></figure>";
    }
    if (count == 0) html += "<p>no pictures</p>";
    html += "</div>";
    if (!pictureSize.empty()) html += "<p class=\"size\">picture size " + pictureSize + "</p>";
    return html + "</section>";
}

// The rules go with the class names written by ChannelSection. The box for a missing thumbnail is
// 160 pixels wide like kThumbnailWidth, which has to be kept in step by hand.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "section.channel{border-top:2px solid #ccc;margin-top:1.5em;padding-top:.5em}"
    "table.figures{border-collapse:collapse;margin:.5em 0}"
    "table.figures th{text-align:left;padding:2px 12px 2px 0;font-weight:normal;color:#555}"
    "figure{margin:.5em 0}figcaption{font-size:12px;color:#444}"
    ".thumbnails{display:flex;flex-wrap:wrap;gap:8px}"
    ".thumbnails figure{margin:0;text-align:center}"
    ".thumbnails figcaption{font-size:11px}"
    ".missing{width:160px;height:90px;background:#eee;line-height:90px;font-size:11px}";

}  // namespace

// Reads the recording in runDir and writes kReportFileName into the same folder. On failure it
// returns false with a message in error, which must not be null. It also silences the log of
// libavutil for the whole process and does not restore it.
bool WriteReport(const std::string& runDir, std::string* error) {
    std::vector<RunChannel> channels;
    if (!ReadRunFolder(runDir, &channels, error)) return false;
    // A group that does not decode shows as such in the page, not on the console.
    av_log_set_level(AV_LOG_QUIET);
    std::string html = std::string("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"/>") +
                       "<title>Recording " + Escape(runDir) + "</title><style>" + kStyle + "</style></head><body>";
    html += "<h1>Recording " + Escape(runDir) + "</h1><p>" + std::to_string(channels.size()) +
            (channels.size() == 1 ? " channel" : " channels") + "</p>";
    for (const RunChannel& channel : channels) html += ChannelSection(channel);
    html += "</body></html>\n";

    // Written beside and renamed, so that a report is either whole or absent.
    const std::string path = runDir + "/" + kReportFileName;
    const std::string temporary = path + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << html;
        // Closed before the check, because buffered data may reach the disk only now and a full
        // disk would otherwise go unnoticed.
        file.close();
        if (!file) {
            *error = "cannot write \"" + temporary + "\"";
            std::remove(temporary.c_str());
            return false;
        }
    }
    // Both names are in the same folder, so this renames within one file system and does not have
    // to copy.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write \"" + path + "\"";
        // Leaves no partial file behind next to the recording.
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace vacq
