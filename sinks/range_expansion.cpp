#include "sinks/range_expansion.h"

#include <array>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sinks {
namespace {

// Fixed-point forms of the two scale factors (255/219 and 255/224): the
// product is taken from the high half of a 16 x 16-bit multiplication of the
// sample shifted up by 8 bits, then rounded off. The constants are the ones
// that give the exactly rounded level for every one of the 256 inputs.
constexpr int kLumaFactor = 38154;    // 255/219 * 2^15
constexpr int kLumaShift = 7;
constexpr int kChromaFactor = 18651;  // 255/224 * 2^14
constexpr int kChromaShift = 6;

constexpr std::uint8_t Clip(int v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The same arithmetic as the vector code, one sample at a time.
constexpr std::uint8_t LumaOf(int y) {
    const unsigned s = y > 16 ? static_cast<unsigned>(y - 16) : 0u;
    const unsigned product = ((s << 8) * kLumaFactor) >> 16;
    return Clip(static_cast<int>((product + (1u << (kLumaShift - 1))) >> kLumaShift));
}
constexpr std::uint8_t ChromaOf(int c) {
    const int d = c - 128;
    // An arithmetic shift of a negative product: floor, as the vector code's.
    const int product = (d * 256 * kChromaFactor) >> 16;
    return Clip(((product + (1 << (kChromaShift - 1))) >> kChromaShift) + 128);
}

template <std::uint8_t (*Level)(int)>
constexpr std::array<std::uint8_t, 256> MakeTable() {
    std::array<std::uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = Level(v);
    return table;
}
constexpr std::array<std::uint8_t, 256> kLumaTable = MakeTable<LumaOf>();
constexpr std::array<std::uint8_t, 256> kChromaTable = MakeTable<ChromaOf>();

void TableRow(const std::array<std::uint8_t, 256>& table, const std::uint8_t* source,
              std::uint8_t* target, int count) {
    for (int i = 0; i < count; ++i) target[i] = table[source[i]];
}

}  // namespace

std::uint8_t ExpandedLuma(std::uint8_t limited) { return kLumaTable[limited]; }
std::uint8_t ExpandedChroma(std::uint8_t limited) { return kChromaTable[limited]; }

void ExpandLumaRow(const std::uint8_t* source, std::uint8_t* target, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i offset = _mm_set1_epi8(16);
    const __m128i factor = _mm_set1_epi16(static_cast<short>(kLumaFactor));
    const __m128i half = _mm_set1_epi16(1 << (kLumaShift - 1));
    for (; i + 16 <= count; i += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i s = _mm_subs_epu8(y, offset);  // below 16 becomes 0
        // Unpacking under a zero byte gives each sample shifted up by 8.
        __m128i lo = _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, s), factor);
        __m128i hi = _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, s), factor);
        lo = _mm_srli_epi16(_mm_add_epi16(lo, half), kLumaShift);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, half), kLumaShift);
        // Packing saturates the levels above 255 (inputs above 235).
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(lo, hi));
    }
#endif
    TableRow(kLumaTable, source + i, target + i, count - i);
}

void ExpandChromaRow(const std::uint8_t* source, std::uint8_t* target, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i factor = _mm_set1_epi16(static_cast<short>(kChromaFactor));
    const __m128i half = _mm_set1_epi16(1 << (kChromaShift - 1));
    const __m128i centre = _mm_set1_epi16(128);
    for (; i + 16 <= count; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i d = _mm_xor_si128(c, bias);  // c - 128 as a signed byte
        __m128i lo = _mm_mulhi_epi16(_mm_unpacklo_epi8(zero, d), factor);
        __m128i hi = _mm_mulhi_epi16(_mm_unpackhi_epi8(zero, d), factor);
        lo = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(lo, half), kChromaShift), centre);
        hi = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(hi, half), kChromaShift), centre);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(lo, hi));
    }
#endif
    TableRow(kChromaTable, source + i, target + i, count - i);
}

bool ExpandLimitedRange(const AVFrame& source, AVFrame& target) {
    const auto format = static_cast<AVPixelFormat>(source.format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV422P &&
        format != AV_PIX_FMT_YUV444P) {
        return false;
    }
    if (target.width != source.width || target.height != source.height ||
        target.data[0] == nullptr || target.data[1] == nullptr || target.data[2] == nullptr) {
        return false;
    }
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(format);
    const int width = source.width;
    const int height = source.height;
    // Rounded up, as the decoders size odd chroma planes.
    const int chromaWidth = -((-width) >> layout->log2_chroma_w);
    const int chromaHeight = -((-height) >> layout->log2_chroma_h);
    for (int y = 0; y < height; ++y) {
        ExpandLumaRow(source.data[0] + static_cast<std::ptrdiff_t>(y) * source.linesize[0],
                      target.data[0] + static_cast<std::ptrdiff_t>(y) * target.linesize[0], width);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < chromaHeight; ++y) {
            ExpandChromaRow(
                source.data[plane] + static_cast<std::ptrdiff_t>(y) * source.linesize[plane],
                target.data[plane] + static_cast<std::ptrdiff_t>(y) * target.linesize[plane],
                chromaWidth);
        }
    }
    return true;
}

}  // namespace sinks
