// Cost per frame of the local camera frame callback, beside libjpeg-turbo
// compressing the same picture directly, and the quality of both outputs.
//
//   bench_localcam_callback [benchmark flags]
//   bench_localcam_callback --quality [--save=DIR]
//
// The picture is camera-like: a smooth scene with a few hard edges, plus
// sensor noise of a few levels per sample from a fixed seed, held as the
// sample grabber delivers it (24-bit BGR, rows bottom-up, padded to four
// bytes). Cases: 640x480, 1280x720, 1920x1080 at IJG quality 50 and 75.
//
// The paths, per case:
//   callback        CSampleGrabberCB::SampleCB of the driver's first frame
//                   callback object, initialised for a local camera channel
//                   of the configuration (resolution and quality of the case,
//                   picture format announced) with the connected RGB24 media
//                   type, and started: JPEG of the pixels in place, size check, host
//                   hand-off. The host callback only counts.
//   direct          libjpeg-turbo on the same sample buffer: a compressor made
//                   for the frame, JFIF 96 dpi, BGR in, 4:2:0, the same
//                   quality, row pointers running bottom-up, output to memory.
//   kept            the same, with the compressor and the output buffer kept
//                   from frame to frame.
//   copy            the callback's bitmap copy alone: allocate the bitmap
//                   file, copy the headers and the pixels into it.
//   copy then direct  the copy, then direct reading the copy: the callback's
//                   work without its class.
// SideBySide/WxH/qQ runs all of them in turn, frame after frame, and reports
// the median thread CPU time per frame of each as counters; Callback/,
// Direct/, DirectKept/, BitmapCopy/ and CopyThenDirect/ time one path alone
// (for profiling). Every path makes one untimed frame first.
//
// --quality times nothing: it runs each case once through both paths and
// prints the encoder library, the noise, and one line per case: "quality W H Q callbackBytes directBytes
// callbackPsnr directPsnr identical replaced", PSNR in dB over all RGB
// samples of the JPEG decoded by libjpeg-turbo against the source picture;
// identical is 1 when both JPEGs are the same bytes, replaced the number of
// pictures the callback replaced by the substitute picture. --save=DIR also
// writes each source picture (WxH.ppm) and the callback's JPEG (WxH-qQ.jpg).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "directshow/sample_grabber_cb.h"
#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/driver_state.h"
#include "driver/video_nodes.h"
#include "platform/capture/backend.h"

namespace {

struct Case {
    std::int32_t width;
    std::int32_t height;
    int quality;
};
constexpr Case kCases[] = {{640, 480, 50},  {640, 480, 75},  {1280, 720, 50},
                           {1280, 720, 75}, {1920, 1080, 50}, {1920, 1080, 75}};

constexpr std::uint64_t kNoiseSeed = 0x5EED'CA3E'2024'0001ULL;
constexpr int kNoiseLevels = 4;  // noise lies in -4..+4, triangular

// ---- the picture -----------------------------------------------------------

// splitmix64: small, fast, and the same sequence everywhere.
struct Random {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// One picture twice: as the grabber's sample and as top-down RGB for the
// quality measurement.
struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> sample;  // BGR, bottom-up, rows padded to 4 bytes
    std::vector<std::uint8_t> rgb;     // RGB, top-down, unpadded
};

std::uint8_t Clamp(double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

// Bilinear value noise on a grid of cellPx pixels: a static texture.
class Texture {
public:
    Texture(std::int32_t width, std::int32_t height, int cellPx, std::uint64_t seed)
        : cellPx_(cellPx), columns_(width / cellPx + 2) {
        Random random{seed};
        values_.resize(static_cast<std::size_t>(columns_) * (height / cellPx + 2));
        for (double& v : values_) v = static_cast<double>(random.Next() >> 11) / 9007199254740992.0 - 0.5;
    }
    // -0.5 .. +0.5
    double At(std::int32_t x, std::int32_t y) const {
        const int cx = x / cellPx_, cy = y / cellPx_;
        const double fx = static_cast<double>(x % cellPx_) / cellPx_, fy = static_cast<double>(y % cellPx_) / cellPx_;
        auto v = [&](int i, int j) { return values_[static_cast<std::size_t>(j) * columns_ + i]; };
        return (v(cx, cy) * (1 - fx) + v(cx + 1, cy) * fx) * (1 - fy) +
               (v(cx, cy + 1) * (1 - fx) + v(cx + 1, cy + 1) * fx) * fy;
    }

private:
    int cellPx_;
    int columns_;
    std::vector<double> values_;
};

// A room-like scene: walls lit in gradients with a soft lamp glow, a window
// with hard frame bars, a shelf of coloured spines, a textured carpet and a
// dark object, so that the encoder sees smooth areas, fine detail and edges;
// then sensor noise on every sample. Sizes are relative to the picture, the
// texture grain is a few pixels at every size.
Picture MakePicture(std::int32_t width, std::int32_t height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    p.sample.assign(p.stride * static_cast<std::size_t>(height), 0);
    p.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    const Texture grain(width, height, 3, kNoiseSeed ^ 1);
    const Texture coarse(width, height, 11, kNoiseSeed ^ 2);
    Random random{kNoiseSeed};
    for (std::int32_t y = 0; y < height; ++y) {
        const double v = (y + 0.5) / height;
        std::uint8_t* sampleRow = p.sample.data() + p.stride * static_cast<std::size_t>(height - 1 - y);
        std::uint8_t* rgbRow = p.rgb.data() + static_cast<std::size_t>(y) * width * 3;
        for (std::int32_t x = 0; x < width; ++x) {
            const double u = (x + 0.5) / width;
            const double wall = 12 * grain.At(x, y) + 10 * coarse.At(x, y);  // plaster
            double r = 70 + 110 * u + 25 * std::sin(6.0 * v) + wall;
            double g = 80 + 90 * v + 20 * std::cos(5.0 * u) + wall;
            double b = 150 - 70 * u * v + wall;
            const double glow = std::exp(-((u - 0.7) * (u - 0.7) + (v - 0.3) * (v - 0.3)) * 18.0);
            r += 80 * glow;
            g += 70 * glow;
            b += 40 * glow;
            // A window: light pane, dark frame bars.
            if (u > 0.08 && u < 0.42 && v > 0.1 && v < 0.55) {
                const bool bar = std::fabs(u - 0.25) < 0.008 || std::fabs(v - 0.32) < 0.01 ||
                                 u < 0.095 || u > 0.405 || v < 0.115 || v > 0.535;
                if (bar) {
                    r = 45, g = 40, b = 35;
                } else {
                    r = 200 + 30 * v, g = 215 + 25 * v, b = 235;
                }
            }
            // A shelf of book spines: colours change every few pixels.
            if (u > 0.5 && u < 0.95 && v > 0.12 && v < 0.4) {
                const int spine = static_cast<int>((u - 0.5) * 160 + 3 * coarse.At(x, 0));
                const double shade = 0.6 + 0.4 * std::sin(spine * 2.1);
                r = 60 + 150 * shade * (spine % 3 == 0), g = 50 + 120 * shade * (spine % 3 == 1),
                b = 40 + 130 * shade * (spine % 3 == 2);
                r += 20 * grain.At(x, y), g += 20 * grain.At(x, y), b += 20 * grain.At(x, y);
            }
            // A carpet: strong fine texture.
            if (v > 0.62) {
                const double pile = 60 * grain.At(x, y) + 30 * coarse.At(x, y);
                r = 120 + pile, g = 70 + 0.8 * pile, b = 60 + 0.6 * pile;
            }
            // A dark object on the carpet, with a lit edge.
            if (u > 0.55 && u < 0.85 && v > 0.68 && v < 0.92) {
                r = 35 + 20 * (u - 0.55), g = 30, b = 28;
                if (v < 0.69) r = 180, g = 170, b = 150;
            }
            const double base[3] = {r, g, b};
            for (int c = 0; c < 3; ++c) {
                const std::uint64_t bits = random.Next();
                // Sum of two uniform draws: a triangular spread of -kNoiseLevels..+kNoiseLevels.
                const int noise = static_cast<int>(bits % (kNoiseLevels + 1)) +
                                  static_cast<int>((bits >> 32) % (kNoiseLevels + 1)) - kNoiseLevels;
                const std::uint8_t value = Clamp(base[c] + noise);
                rgbRow[x * 3 + c] = value;
                sampleRow[x * 3 + (2 - c)] = value;  // BGR
            }
        }
    }
    return p;
}

// The picture of a size, made once: benchmark functions run several times.
Picture& PictureFor(const Case& c) {
    static std::map<std::pair<std::int32_t, std::int32_t>, Picture> pictures;
    auto [at, made] = pictures.try_emplace({c.width, c.height});
    if (made) at->second = MakePicture(c.width, c.height);
    return at->second;
}

// ---- the sample the grabber hands over -------------------------------------

class BenchSample final : public dshow::IMediaSample {
public:
    explicit BenchSample(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    HRESULT QueryInterface(const dshow::IID&, void**) override { return dshow::E_NOINTERFACE; }
    dshow::ULONG AddRef() override { return 1; }
    dshow::ULONG Release() override { return 1; }
    HRESULT GetPointer(dshow::BYTE** data) override {
        *data = bytes_.data();
        return S_OK;
    }
    dshow::LONG GetSize() override { return static_cast<dshow::LONG>(bytes_.size()); }
    HRESULT GetTime(dshow::REFERENCE_TIME*, dshow::REFERENCE_TIME*) override { return dshow::VFW_E_SAMPLE_TIME_NOT_SET; }

private:
    std::vector<std::uint8_t>& bytes_;
};

// ---- the host --------------------------------------------------------------

struct HostRecord {
    std::int64_t handOffs = 0;
    std::int64_t bytes = 0;
    bool keep = false;  // keep a copy of each picture in last
    std::vector<std::uint8_t> last;
};
HostRecord& Host() {
    static HostRecord host;
    return host;
}

std::int32_t OnData(std::int32_t, std::int32_t, std::int64_t*, std::int32_t* size, void* data) {
    HostRecord& host = Host();
    ++host.handOffs;
    host.bytes += *size;
    if (host.keep) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        host.last.assign(bytes, bytes + *size);
    }
    return 0;
}
std::int32_t OnMessage(std::int32_t, std::int64_t, std::int32_t, const char16_t*) { return 0; }

// A local camera system with its channel in the driver's configuration, as
// it stands after hardware initialisation at the case's resolution and
// quality, and the frame callback prepared and started for it.
class Camera {
public:
    explicit Camera(const Case& c) : type_(dshow::NewMediaType(RgbFormat(c))) {
        CVideoConfiguration& configuration = TheVideoConfiguration();
        configuration.Clear();
        system_ = dynamic_cast<CVideoSystem*>(configuration.AddSystem(NT_SYSTEM, VST_DIRECTSHOW));
        if (system_ == nullptr) return;
        system_->SetName("Bench camera");
        channel_ = dynamic_cast<CVideoChannel*>(system_->AddChildNode(NT_PACKET, VST_DIRECTSHOW));
        if (channel_ == nullptr) return;
        channel_->SetName("Video channel (Bench camera)");
        channel_->jpegQuality = static_cast<std::uint8_t>(c.quality);
        (void)channel_->SetResolutionWidth(c.width);
        (void)channel_->SetResolutionHeight(c.height);
        (void)channel_->InitHardware(nullptr);  // announces the picture format: the granted size
        FrameCallback().Init(system_, channel_, type_);
        FrameCallback().SetStarted();
    }
    ~Camera() {
        FrameCallback().SetStopped();
        TheVideoConfiguration().Clear();
        dshow::DeleteMediaType(type_);
    }
    bool Ready() const { return channel_ != nullptr && type_ != nullptr; }
    static CSampleGrabberCB& FrameCallback() {
        static CSampleGrabberCB callback;
        return callback;
    }

private:
    static dshow::VideoFormat RgbFormat(const Case& c) {
        dshow::VideoFormat format;
        format.subtype = dshow::MEDIASUBTYPE_RGB24;
        format.width = c.width;
        format.height = c.height;
        format.interval = 333333;
        return format;
    }

    dshow::AM_MEDIA_TYPE* type_;
    CVideoSystem* system_ = nullptr;
    CVideoChannel* channel_ = nullptr;
};

// ---- libjpeg-turbo directly ------------------------------------------------

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
void OnJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }

// The rows of a sample laid out as p's, stored at pixels, in picture order:
// the last stored row first.
std::vector<JSAMPROW> BottomUpRows(const Picture& p, const std::uint8_t* pixels) {
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(p.height));
    for (std::int32_t y = 0; y < p.height; ++y) {
        rows[static_cast<std::size_t>(y)] =
            const_cast<JSAMPROW>(pixels + p.stride * static_cast<std::size_t>(p.height - 1 - y));
    }
    return rows;
}
std::vector<JSAMPROW> BottomUpRows(const Picture& p) { return BottomUpRows(p, p.sample.data()); }

void Configure(jpeg_compress_struct& info, const Picture& p, int quality) {
    info.image_width = static_cast<JDIMENSION>(p.width);
    info.image_height = static_cast<JDIMENSION>(p.height);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);  // YCbCr, luma 2 x 2, chroma 1 x 1: 4:2:0; sequential; standard Huffman tables
    jpeg_set_quality(&info, quality, FALSE);
    info.write_JFIF_header = TRUE;
    info.density_unit = 1;
    info.X_density = 96;
    info.Y_density = 96;
}

void WriteAll(jpeg_compress_struct& info, JSAMPROW const* rows) {
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        jpeg_write_scanlines(&info, const_cast<JSAMPROW*>(rows) + info.next_scanline,
                             info.image_height - info.next_scanline);
    }
    jpeg_finish_compress(&info);
}

// A compressor made for one frame, as a plain program does it, reading the
// picture laid out as p at pixels; the JPEG goes to a buffer of libjpeg's
// (free with free). False on an encoder error.
bool CompressOnce(const Picture& p, const std::uint8_t* pixels, int quality, unsigned char** out,
                  unsigned long* length) {
    const std::vector<JSAMPROW> rows = BottomUpRows(p, pixels);
    jpeg_compress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnJpegError;
    *out = nullptr;
    *length = 0;
    if (setjmp(errors.jump) != 0) {
        // *out is not freed: once the memory destination has grown its
        // buffer, *out still names the first one, which libjpeg has already
        // freed. The benchmark stops on an error, so the leak does not matter.
        jpeg_destroy_compress(&info);
        *out = nullptr;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, length);
    Configure(info, p, quality);
    WriteAll(info, rows.data());
    jpeg_destroy_compress(&info);
    return true;
}

// A compressor and an output buffer kept from frame to frame.
class KeptCompressor {
public:
    KeptCompressor(const Picture& p, int quality) : picture_(p), quality_(quality), rows_(BottomUpRows(p)) {
        info_.err = jpeg_std_error(&errors_.base);
        errors_.base.error_exit = OnJpegError;
        jpeg_create_compress(&info_);
        capacity_ = p.sample.size() + 65536;  // far above any picture of this content
        buffer_ = static_cast<unsigned char*>(std::malloc(capacity_));
    }
    ~KeptCompressor() {
        jpeg_destroy_compress(&info_);
        std::free(buffer_);
    }
    // The picture's size, 0 on an encoder error.
    unsigned long Compress() {
        if (setjmp(errors_.jump) != 0) {
            jpeg_abort_compress(&info_);
            return 0;
        }
        unsigned char* out = buffer_;
        unsigned long length = capacity_;
        jpeg_mem_dest(&info_, &out, &length);
        Configure(info_, picture_, quality_);
        WriteAll(info_, rows_.data());
        if (out != buffer_) {  // grew past the buffer: keep the bigger one
            std::free(buffer_);
            buffer_ = out;
            capacity_ = length;
        }
        return length;
    }

private:
    const Picture& picture_;
    int quality_;
    std::vector<JSAMPROW> rows_;
    jpeg_compress_struct info_{};
    ErrorManager errors_{};
    unsigned char* buffer_ = nullptr;
    unsigned long capacity_ = 0;
};

// ---- quality ---------------------------------------------------------------

// Decodes the JPEG as RGB into out (width x height x 3 bytes). False when
// it does not decode to that size. Free of C++ objects: an error leaves it
// through longjmp.
bool DecodeRgb(const std::uint8_t* jpeg, std::size_t length, std::int32_t width, std::int32_t height,
               std::uint8_t* out) {
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnJpegError;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg, static_cast<unsigned long>(length));
    (void)jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    if (static_cast<std::int32_t>(info.output_width) != width ||
        static_cast<std::int32_t>(info.output_height) != height) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out + static_cast<std::size_t>(info.output_scanline) * width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// PSNR in dB of the JPEG decoded by libjpeg-turbo against the RGB source;
// -1 when it does not decode to the source's size.
double Psnr(const std::uint8_t* jpeg, std::size_t length, const Picture& p) {
    std::vector<std::uint8_t> decoded(p.rgb.size());
    if (!DecodeRgb(jpeg, length, p.width, p.height, decoded.data())) return -1;
    double squared = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const double d = static_cast<double>(decoded[i]) - p.rgb[i];
        squared += d * d;
    }
    const double mse = squared / static_cast<double>(decoded.size());
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

void WriteFile(const std::string& path, const std::string& head, const std::uint8_t* data, std::size_t size) {
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(head.data(), 1, head.size(), file);
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
}

#define VACQ_TEXT(x) #x
#define VACQ_EXPANDED_TEXT(x) VACQ_TEXT(x)

int PrintQuality(const std::string& saveFolder) {
#ifdef LIBJPEG_TURBO_VERSION
    std::printf("library libjpeg-turbo %s\n", VACQ_EXPANDED_TEXT(LIBJPEG_TURBO_VERSION));
#else
    std::printf("library libjpeg %d\n", JPEG_LIB_VERSION);
#endif
    std::printf("noise triangular -%d..+%d levels per sample, seed 0x%llx\n", kNoiseLevels, kNoiseLevels,
                static_cast<unsigned long long>(kNoiseSeed));
    for (const Case& c : kCases) {
        Picture& picture = PictureFor(c);
        BenchSample sample(picture.sample);
        std::vector<std::uint8_t> fromCallback;
        std::int64_t replaced = 0;
        {
            Camera camera(c);
            if (!camera.Ready()) {
                std::fprintf(stderr, "cannot set up the local camera channel\n");
                return 1;
            }
            Host().keep = true;
            Host().last.clear();
            if (Camera::FrameCallback().SampleCB(0, &sample) != S_OK) {
                std::fprintf(stderr, "SampleCB failed\n");
                return 1;
            }
            Host().keep = false;
            fromCallback.swap(Host().last);
            replaced = Camera::FrameCallback().mHandOff.Counts().droppedTooBig;
        }
        unsigned char* direct = nullptr;
        unsigned long directLength = 0;
        if (!CompressOnce(picture, picture.sample.data(), c.quality, &direct, &directLength)) {
            std::fprintf(stderr, "libjpeg-turbo failed\n");
            return 1;
        }
        const bool identical = fromCallback.size() == directLength &&
                               std::memcmp(fromCallback.data(), direct, directLength) == 0;
        const double callbackPsnr = replaced > 0 ? -1 : Psnr(fromCallback.data(), fromCallback.size(), picture);
        std::printf("quality %d %d %d %zu %lu %.3f %.3f %d %lld\n", c.width, c.height, c.quality,
                    fromCallback.size(), directLength, callbackPsnr, Psnr(direct, directLength, picture),
                    identical ? 1 : 0, static_cast<long long>(replaced));
        if (!saveFolder.empty()) {
            const std::string name = saveFolder + "/" + std::to_string(c.width) + "x" + std::to_string(c.height);
            WriteFile(name + ".ppm", "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n",
                      picture.rgb.data(), picture.rgb.size());
            WriteFile(name + "-q" + std::to_string(c.quality) + ".jpg", "", fromCallback.data(), fromCallback.size());
        }
        std::free(direct);
    }
    return 0;
}

// ---- timed work ------------------------------------------------------------

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Times frame(), which returns the bytes of the picture it made or -1 on a
// failure. One frame runs untimed first, as a camera that streams has
// already made its first picture: the first large allocations of the
// process, with their page faults, stay out of the figures.
template <class Frame>
void TimeFrames(benchmark::State& state, Frame frame) {
    if (frame() < 0) {
        state.SkipWithError("the first frame failed");
        return;
    }
    std::int64_t bytes = 0;
    const long faultsBefore = MinorFaults();
    for (auto _ : state) {
        const std::int64_t size = frame();
        if (size < 0) {
            state.SkipWithError("a frame failed");
            return;
        }
        bytes += size;
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["faults_per_frame"] = static_cast<double>(MinorFaults() - faultsBefore) / frames;
    state.counters["bytes_per_frame"] = static_cast<double>(bytes) / frames;
}

// The paths of one case, ready to make frames; each frame returns the bytes
// of its picture, or -1 on a failure.
class CasePaths {
public:
    explicit CasePaths(const Case& c)
        : quality_(c.quality), picture_(PictureFor(c)), sample_(picture_.sample), camera_(c), kept_(picture_, c.quality) {}
    bool Ready() const { return camera_.Ready(); }

    // The driver's frame callback; the host counts what it hands on.
    std::int64_t CallbackFrame() {
        const std::int64_t before = Host().bytes;
        if (Camera::FrameCallback().SampleCB(0, &sample_) != S_OK) return -1;
        return Host().bytes - before;
    }
    // libjpeg-turbo on the sample, a compressor per frame.
    std::int64_t DirectFrame() { return CompressFrom(picture_.sample.data()); }
    // libjpeg-turbo on the sample, compressor and output buffer kept.
    std::int64_t KeptFrame() {
        const unsigned long length = kept_.Compress();
        return length > 0 ? static_cast<std::int64_t>(length) : -1;
    }
    // The callback's bitmap copy alone.
    std::int64_t CopyFrame() {
        BitmapFile bitmap(picture_);
        if (!bitmap.bytes) return -1;
        benchmark::DoNotOptimize(bitmap.bytes.get());
        benchmark::ClobberMemory();
        return 0;
    }
    // The callback's work without its class: the bitmap copy, then direct
    // reading the copy.
    std::int64_t CopyThenDirectFrame() {
        BitmapFile bitmap(picture_);
        if (!bitmap.bytes) return -1;
        return CompressFrom(bitmap.bytes.get() + 54);
    }

private:
    // The callback's copy: a fresh bitmap file of sample size + 54 bytes,
    // headers and pixels copied in.
    struct BitmapFile {
        explicit BitmapFile(const Picture& p)
            : size(p.sample.size() + 54), bytes(new (std::nothrow) std::uint8_t[size]) {
            if (!bytes) return;
            std::memset(bytes.get(), 0, 54);
            bytes[0] = 'B';
            bytes[1] = 'M';
            std::memcpy(bytes.get() + 54, p.sample.data(), p.sample.size());
        }
        std::size_t size;
        std::unique_ptr<std::uint8_t[]> bytes;
    };

    std::int64_t CompressFrom(const std::uint8_t* pixels) {
        unsigned char* out = nullptr;
        unsigned long length = 0;
        if (!CompressOnce(picture_, pixels, quality_, &out, &length)) return -1;
        std::free(out);
        return static_cast<std::int64_t>(length);
    }

    int quality_;
    Picture& picture_;
    BenchSample sample_;
    Camera camera_;
    KeptCompressor kept_;
};

using FramePath = std::int64_t (CasePaths::*)();

void OnePath(benchmark::State& state, Case c, FramePath path) {
    CasePaths paths(c);
    if (!paths.Ready()) {
        state.SkipWithError("cannot set up the local camera channel");
        return;
    }
    TimeFrames(state, [&] { return (paths.*path)(); });
    if (path == &CasePaths::CallbackFrame) {
        state.counters["replaced"] = static_cast<double>(Camera::FrameCallback().mHandOff.Counts().droppedTooBig);
        state.counters["granted"] = static_cast<double>(Camera::FrameCallback().mHandOff.Target().maxDataSize);
    }
}

double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Every path in turn, frame after frame, in a shuffled order, so that all
// of them meet the same load of a shared machine; each frame timed on
// its own by the thread's CPU clock. Counters: the median milliseconds per
// frame of each path, and the pictures the callback replaced.
void SideBySide(benchmark::State& state, Case c) {
    CasePaths paths(c);
    if (!paths.Ready()) {
        state.SkipWithError("cannot set up the local camera channel");
        return;
    }
    struct Path {
        const char* name;
        FramePath frame;
        std::vector<double> ms;
    };
    Path all[] = {{"callback_ms", &CasePaths::CallbackFrame, {}},
                  {"direct_ms", &CasePaths::DirectFrame, {}},
                  {"kept_ms", &CasePaths::KeptFrame, {}},
                  {"copy_then_direct_ms", &CasePaths::CopyThenDirectFrame, {}},
                  {"copy_ms", &CasePaths::CopyFrame, {}}};
    constexpr std::size_t kPaths = std::size(all);
    for (Path& path : all) {  // the untimed first frame of each
        if ((paths.*path.frame)() < 0) {
            state.SkipWithError("the first frame failed");
            return;
        }
    }
    const std::int64_t replacedBefore = Camera::FrameCallback().mHandOff.Counts().droppedTooBig;
    // A new order every round, so that no path always follows the same one:
    // what the one before leaves in the caches and the heap differs.
    std::size_t order[kPaths];
    for (std::size_t i = 0; i < kPaths; ++i) order[i] = i;
    std::mt19937 shuffler(static_cast<std::mt19937::result_type>(kNoiseSeed));
    std::size_t round = 0;
    for (auto _ : state) {
        std::shuffle(std::begin(order), std::end(order), shuffler);
        for (const std::size_t i : order) {
            Path& path = all[i];
            const double start = ThreadCpuMs();
            if ((paths.*path.frame)() < 0) {
                state.SkipWithError("a frame failed");
                return;
            }
            path.ms.push_back(ThreadCpuMs() - start);
        }
        ++round;
    }
    for (Path& path : all) state.counters[path.name] = Median(path.ms);
    state.counters["frames"] = static_cast<double>(round);
    state.counters["replaced"] = static_cast<double>(Camera::FrameCallback().mHandOff.Counts().droppedTooBig - replacedBefore);
}

}  // namespace

int main(int argc, char** argv) {
    driver::SetHostCallbacks(&OnData, &OnMessage, nullptr, 0);
    bool quality = false;
    std::string saveFolder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quality") == 0) quality = true;
        if (std::strncmp(argv[i], "--save=", 7) == 0) saveFolder = argv[i] + 7;
    }
    if (quality) return PrintQuality(saveFolder);
    for (const Case& c : kCases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "/q" +
                                 std::to_string(c.quality);
        benchmark::RegisterBenchmark(("SideBySide/" + name).c_str(), SideBySide, c)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        const std::pair<const char*, FramePath> paths[] = {{"Callback/", &CasePaths::CallbackFrame},
                                                           {"Direct/", &CasePaths::DirectFrame},
                                                           {"DirectKept/", &CasePaths::KeptFrame},
                                                           {"CopyThenDirect/", &CasePaths::CopyThenDirectFrame},
                                                           {"BitmapCopy/", &CasePaths::CopyFrame}};
        for (const auto& [prefix, path] : paths) {
            benchmark::RegisterBenchmark((prefix + name).c_str(), OnePath, c, path)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
