// The image kit: bitmaps in memory to JFIF JPEGs.

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/imagekit/imagekit.h"

namespace {

// Writes the value lowest byte first, as bitmap headers need it: 0x01020304 becomes 04 03 02 01.
// The vector must already reach to at + 4.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A 24-bit bitmap file whose rows are stored bottom-up (height > 0) or
// top-down (height < 0). pixel(x, y) gives blue, green, red of picture row y
// (0 at the top).
template <typename Pixel>
std::vector<std::uint8_t> Bitmap(int width, int height, Pixel pixel) {
    const int rows = height < 0 ? -height : height;
    // Bitmap rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes
    // (15 + 3) & ~3 = 16.
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    // 14 bytes of file header and 40 of info header come before the pixels. The vector starts
    // zeroed, so the fields not set below stay 0, among them the compression field, where 0 means
    // uncompressed.
    std::vector<std::uint8_t> bytes(54 + stride * rows);
    bytes[0] = 'B';
    bytes[1] = 'M';
    Put32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    Put32(bytes, 10, 54);
    Put32(bytes, 14, 40);
    Put32(bytes, 18, static_cast<std::uint32_t>(width));
    // The height is stored as a signed number, so -96 goes in as 0xFFFFFFA0 and marks the rows as
    // top-down.
    Put32(bytes, 22, static_cast<std::uint32_t>(height));
    // Planes and bits a pixel are 16-bit fields whose high bytes stay 0.
    bytes[26] = 1;
    bytes[28] = 24;
    for (int y = 0; y < rows; ++y) {
        // With 96 rows stored bottom-up, picture row 0 goes to stored row 95 and row 95 to stored
        // row 0.
        const int stored = height > 0 ? rows - 1 - y : y;
        for (int x = 0; x < width; ++x) {
            const auto [b, g, r] = pixel(x, y);
            std::uint8_t* p = &bytes[54 + stride * stored + 3 * x];
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    }
    return bytes;
}

// What the tests look at in a finished JPEG: its pixels as packed RGB rows, top row first, and the
// header values for density, JFIF marker and luma sampling.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    int xDensity = 0, densityUnit = 0;
    bool jfif = false;
    int lumaH = 0, lumaV = 0;
};

// Decodes with libjpeg itself, so the encoder is checked by other code than its own. The standard
// error handler exits the process on a fatal error, so a broken JPEG ends the test program here.
// The result owns its pixels, and the caller may free the JPEG afterwards.
Decoded Decode(const std::uint8_t* data, std::size_t size) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, size);
    jpeg_read_header(&info, TRUE);
    Decoded out;
    out.jfif = info.saw_JFIF_marker;
    out.densityUnit = info.density_unit;
    out.xDensity = info.X_density;
    out.lumaH = info.comp_info[0].h_samp_factor;
    out.lumaV = info.comp_info[0].v_samp_factor;
    // Has to come after jpeg_read_header, which sets the default colour space, and before
    // jpeg_start_decompress, which fixes it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output size is known only once decompression has started.
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        // Each call to jpeg_read_scanlines moves output_scanline on, so the row pointer is worked
        // out again for every row.
        JSAMPROW row = &out.rgb[static_cast<std::size_t>(info.output_scanline) * out.width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

struct Rgb {
    std::uint8_t r, g, b;
};

// Red top left, green top right, blue bottom left, white bottom right.
struct Quadrants {
    // Has to match the size of the bitmap it paints. With 128 by 96 the right half starts at x =
    // 64 and the bottom half at y = 48.
    int width, height;
    std::tuple<std::uint8_t, std::uint8_t, std::uint8_t> operator()(int x, int y) const {
        const bool right = x >= width / 2, bottom = y >= height / 2;
        // The tuple is in bitmap order, blue, green, red, so (0, 0, 255) is red.
        if (!bottom) return right ? std::make_tuple(0, 255, 0) : std::make_tuple(0, 0, 255);
        return right ? std::make_tuple(255, 255, 255) : std::make_tuple(255, 0, 0);
    }
};

// Rows are packed without padding: in a picture 128 wide, pixel (16, 16) starts at byte (16 * 128
// + 16) * 3 = 6192. The position is not checked.
Rgb At(const Decoded& picture, int x, int y) {
    const std::uint8_t* p = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
    return {p[0], p[1], p[2]};
}

TEST(ImageKitTest, BothRowOrdersBecomeUprightJfifPicturesWithTheirColours) {
    for (const int height : {96, -96}) {
        // Both heights describe the same picture, stored in opposite row orders, so the
        // expectations below are the same for both. An encoder that ignored the sign would turn
        // one of them upside down.
        const auto bitmap = Bitmap(128, height, Quadrants{128, 96});
        imagekit::Image image;
        ASSERT_TRUE(image.Load(bitmap.data(), bitmap.size(), imagekit::ImageType::Bitmap));
        image.SetJpegQuality(90);
        std::uint8_t* jpeg = nullptr;
        std::size_t size = 0;
        ASSERT_TRUE(image.Encode(&jpeg, &size));
        const Decoded picture = Decode(jpeg, size);
        imagekit::Image::FreeMemory(jpeg);
        EXPECT_EQ(picture.width, 128);
        EXPECT_EQ(picture.height, 96);
        EXPECT_TRUE(picture.jfif);
        // Unit 1 is dots per inch. The bitmap's own resolution fields are 0, so the 96 is supplied
        // by the image kit.
        EXPECT_EQ(picture.densityUnit, 1);
        EXPECT_EQ(picture.xDensity, 96);
        EXPECT_EQ(picture.lumaH, 2);  // 4:2:0
        EXPECT_EQ(picture.lumaV, 2);
        // The points lie at least 32 pixels from the borders between the colours, where JPEG
        // blocks and halved chroma would mix them. The tolerance of 12 allows for lossy coding.
        const struct {
            int x, y;
            Rgb expected;
        } corners[] = {{16, 16, {255, 0, 0}}, {112, 16, {0, 255, 0}}, {16, 80, {0, 0, 255}}, {112, 80, {255, 255, 255}}};
        for (const auto& corner : corners) {
            const Rgb seen = At(picture, corner.x, corner.y);
            EXPECT_NEAR(seen.r, corner.expected.r, 12) << "height " << height << " at " << corner.x << "," << corner.y;
            EXPECT_NEAR(seen.g, corner.expected.g, 12) << "height " << height << " at " << corner.x << "," << corner.y;
            EXPECT_NEAR(seen.b, corner.expected.b, 12) << "height " << height << " at " << corner.x << "," << corner.y;
        }
    }
}

// A noisy picture, so that quality shows in the size.
std::vector<std::uint8_t> NoisyBitmap(int width, int height) {
    // The fixed seed gives the same noise on every call, so sizes of separate encodings can be
    // compared.
    std::mt19937 random(7);
    return Bitmap(width, height, [&](int x, int y) {
        // A slope with 0 to 63 added, wrapped to a byte: x = 200, y = 100 and noise 63 make 363,
        // which is kept as 107.
        const auto noise = [&] { return static_cast<std::uint8_t>((x + y + static_cast<int>(random() % 64)) & 0xFF); };
        return std::make_tuple(noise(), noise(), noise());
    });
}

// Loads and encodes afresh each time, so no setting carries over from one quality to the next. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::size_t EncodedSize(const std::vector<std::uint8_t>& bitmap, int quality) {
    imagekit::Image image;
    EXPECT_TRUE(image.Load(bitmap.data(), bitmap.size(), imagekit::ImageType::Bitmap));
    image.SetJpegQuality(quality);
    std::uint8_t* jpeg = nullptr;
    std::size_t size = 0;
    EXPECT_TRUE(image.Encode(&jpeg, &size));
    imagekit::Image::FreeMemory(jpeg);
    return size;
}

TEST(ImageKitTest, QualityOutsideOneToHundredActsAsTheNearestEnd) {
    const auto bitmap = NoisyBitmap(160, 120);
    EXPECT_EQ(EncodedSize(bitmap, 0), EncodedSize(bitmap, 1));
    EXPECT_EQ(EncodedSize(bitmap, -5), EncodedSize(bitmap, 1));
    EXPECT_EQ(EncodedSize(bitmap, 250), EncodedSize(bitmap, 100));
    // Without this the equalities above would also hold for an encoder that ignores the quality.
    EXPECT_LT(EncodedSize(bitmap, 50), EncodedSize(bitmap, 75));
}

TEST(ImageKitTest, BitmapsItCannotTakeAreRefused) {
    const auto good = Bitmap(8, 8, Quadrants{8, 8});
    // Each case spoils one thing in a good bitmap of 54 + 8 * 24 = 246 bytes. The last two write
    // back the 'B' that is already there, so only the length differs: one byte short of the
    // pixels, and one byte short of the 54 header bytes.
    const struct {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        std::size_t length;
    } cases[] = {
        {"no BM signature", 0, 'X', good.size()},
        {"16 bits per pixel", 28, 16, good.size()},
        {"compressed", 30, 1, good.size()},
        {"pixels beyond the buffer", 0, 'B', good.size() - 1},
        {"header cut", 0, 'B', 53},
    };
    for (const auto& c : cases) {
        auto bitmap = good;
        bitmap[c.at] = c.value;
        imagekit::Image image;
        EXPECT_FALSE(image.Load(bitmap.data(), c.length, imagekit::ImageType::Bitmap)) << c.what;
        std::uint8_t* jpeg = nullptr;
        // Starts at 1 so that the 0 expected below shows that the failed Encode wrote it.
        std::size_t size = 1;
        EXPECT_FALSE(image.Encode(&jpeg, &size)) << c.what;
        EXPECT_EQ(jpeg, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

// Memory running out after the output buffer has grown once: the encoder
// fails cleanly (no buffer freed twice or lost, which the sanitizer builds
// would report) and the next picture is made as usual.
TEST(ImageKitTest, OutputThatCannotGrowFailsThePictureAndNothingElse) {
    const auto bitmap = NoisyBitmap(640, 480);
    imagekit::Image image;
    ASSERT_TRUE(image.Load(bitmap.data(), bitmap.size(), imagekit::ImageType::Bitmap));
    image.SetJpegQuality(95);
    imagekit::SetOutputLimitForTesting(40 * 1024);
    std::uint8_t* jpeg = nullptr;
    std::size_t size = 0;
    // The result is kept and checked only after the limit is lifted. The limit is not tied to one
    // image and would otherwise reach into later encodings.
    const bool encoded = image.Encode(&jpeg, &size);
    imagekit::SetOutputLimitForTesting(0);
    EXPECT_FALSE(encoded);
    EXPECT_EQ(jpeg, nullptr);
    EXPECT_EQ(size, 0u);

    // The image is not loaded again: a failed Encode leaves its pixels and quality in place.
    ASSERT_TRUE(image.Encode(&jpeg, &size));
    // The full picture is larger than the limit was, so the failure above did come from the limit.
    EXPECT_GT(size, 40u * 1024);
    const Decoded picture = Decode(jpeg, size);
    imagekit::Image::FreeMemory(jpeg);
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);
}

}  // namespace

namespace {

// Pixels with their header, encoded into the image's own buffer kept from
// picture to picture, give the bytes the bitmap file gives; a smaller
// picture after a bigger one and a bigger one after a smaller one come out
// whole, and a picture whose output cannot grow fails without spoiling the
// next.
TEST(ImageKitTest, PixelsWithTheirHeaderEncodeIntoAKeptBufferAsTheFileDoes) {
    // This one image serves every round, while fromFile is new each time and gives the bytes to
    // compare with.
    imagekit::Image kept;
    for (const auto& [width, height, quality] : {std::tuple{640, 480, 95}, std::tuple{32, 16, 50},
                                                std::tuple{1280, 720, 90}, std::tuple{64, -48, 75}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const auto bitmap = NoisyBitmap(width, height);
        imagekit::Image fromFile;
        ASSERT_TRUE(fromFile.Load(bitmap.data(), bitmap.size(), imagekit::ImageType::Bitmap));
        fromFile.SetJpegQuality(quality);
        std::uint8_t* reference = nullptr;
        std::size_t referenceSize = 0;
        ASSERT_TRUE(fromFile.Encode(&reference, &referenceSize));
        // Copied so that the encoder's memory can be freed at once.
        const std::vector<std::uint8_t> expected(reference, reference + referenceSize);
        imagekit::Image::FreeMemory(reference);

        // Skips the 14-byte file header: the 40-byte info header starts at byte 14 and the pixels
        // at byte 54.
        ASSERT_TRUE(kept.Load(bitmap.data() + 14, 40, bitmap.data() + 54, bitmap.size() - 54));
        kept.SetJpegQuality(quality);
        std::span<const std::uint8_t> jpeg;
        ASSERT_TRUE(kept.Encode(&jpeg));
        EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), expected);
        // Rows that do not fit the bytes given are refused.
        EXPECT_FALSE(kept.Load(bitmap.data() + 14, 40, bitmap.data() + 54, bitmap.size() - 55));
    }

    // A kept buffer that must grow and cannot: that picture fails, the
    // buffer stays the image's, and the next picture is made in it.
    imagekit::Image fresh;
    // A small picture comes first so that the kept buffer already exists, but is far too small for
    // the big one.
    const auto small = NoisyBitmap(32, 16);
    std::span<const std::uint8_t> jpeg;
    ASSERT_TRUE(fresh.Load(small.data() + 14, 40, small.data() + 54, small.size() - 54));
    ASSERT_TRUE(fresh.Encode(&jpeg));
    const auto big = NoisyBitmap(640, 480);
    ASSERT_TRUE(fresh.Load(big.data() + 14, 40, big.data() + 54, big.size() - 54));
    fresh.SetJpegQuality(95);
    imagekit::SetOutputLimitForTesting(40 * 1024);
    const bool encoded = fresh.Encode(&jpeg);
    imagekit::SetOutputLimitForTesting(0);
    EXPECT_FALSE(encoded);
    // The span still showed the small picture before the failed call, so an empty one means that
    // Encode reset it.
    EXPECT_TRUE(jpeg.empty());
    ASSERT_TRUE(fresh.Encode(&jpeg));
    EXPECT_GT(jpeg.size(), 40u * 1024);
    const Decoded picture = Decode(jpeg.data(), jpeg.size());
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);
}

}  // namespace
