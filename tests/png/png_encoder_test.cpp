/*
 * Encodes RGBA images to PNG and judges the output by reading it back, not by comparing it with
 * stored files. The round-trip tests build or load an image, encode it with default or chosen
 * settings, and pass the bytes to expect_valid_png, which compares the decoded pixels before it
 * examines chunks, header and filtered rows. Further tests cover file size, equal output across
 * thread counts, and refusal of unusable images or levels. An encode result must be checked with
 * ok() before it is dereferenced.
 */
#include "core/png_encode_settings.hpp"
#include "core/png_encoder.hpp"
#include "png_test_support.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using lumivora::core::encode_png;
using lumivora::core::png_detail::encode_png_with;
using lumivora::core::png_detail::EncodeSettings;
using lumivora::core::png_detail::FilterChoice;

// PNG stores integers with the high byte first: 00 00 07 80 reads as 1920. Each shifted byte is
// widened to unsigned first, because a plain byte would promote to signed int and a value of 0x80
// or more would not fit after shifting by 24.
std::uint32_t read_u32(const std::uint8_t* p)
{
    return (std::uint32_t {p[0]} << 24) | (std::uint32_t {p[1]} << 16) | (std::uint32_t {p[2]} << 8) | p[3];
}

// Everything a reader can check about one encoded image: libpng decodes it to
// the same pixels, the chunks are in order with valid CRCs, IHDR says 8-bit
// RGBA without interlace, and the zlib stream inflates to one filtered row
// (type byte 0..4 plus 4 bytes a pixel) per image row.
void expect_valid_png(const std::vector<std::uint8_t>& png, const shell::RgbaBuffer& image)
{
    const png_test::Decoded decoded = png_test::decode_with_libpng(png);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(decoded.ok) << decoded.message;
    EXPECT_EQ(decoded.width, image.width);
    EXPECT_EQ(decoded.height, image.height);
    ASSERT_EQ(decoded.rgba.size(), image.pixels.size());
    EXPECT_TRUE(decoded.rgba == image.pixels) << "decoded pixels differ";

    const auto chunks = png_test::read_chunks(png);
    // The smallest valid file has IHDR, one IDAT and IEND. This also guards the front() and back()
    // calls below.
    ASSERT_GE(chunks.size(), 3u);
    for (const auto& chunk : chunks)
        EXPECT_TRUE(chunk.crc_ok) << chunk.type;
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_TRUE(chunks.back().data.empty());
    // The range leaves out the first and last chunk. Everything between must be IDAT, so an added
    // metadata chunk would fail here.
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i)
        EXPECT_EQ(chunks[i].type, "IDAT") << "chunk " << i;

    const auto& ihdr = chunks.front().data;
    // Two 4-byte dimensions and five single bytes make 13; the indexing below depends on it.
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(read_u32(&ihdr[0]), image.width);
    EXPECT_EQ(read_u32(&ihdr[4]), image.height);
    EXPECT_EQ(ihdr[8], 8) << "bit depth";
    EXPECT_EQ(ihdr[9], 6) << "colour type";
    EXPECT_EQ(ihdr[10], 0) << "compression method";
    EXPECT_EQ(ihdr[11], 0) << "filter method";
    EXPECT_EQ(ihdr[12], 0) << "interlace method";

    const auto filtered = png_test::inflate_idat(chunks);
    // A row 1920 pixels wide takes 1920 * 4 + 1 = 7681 bytes, so the filter type of row y sits at
    // y * 7681.
    const std::size_t row = static_cast<std::size_t>(image.width) * 4 + 1;
    ASSERT_EQ(filtered.size(), row * image.height) << "zlib stream invalid or of the wrong length";
    for (std::size_t y = 0; y < image.height; ++y)
        ASSERT_LE(filtered[y * row], 4) << "filter type of row " << y;
}

// Goes through encode_png, so the default settings are what gets tested.
void expect_round_trip(const shell::RgbaBuffer& image)
{
    const auto png = encode_png(image);
    ASSERT_TRUE(png.ok()) << png.error();
    expect_valid_png(*png, image);
}

shell::RgbaBuffer filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                         std::uint8_t a)
{
    shell::RgbaBuffer image {width, height, {}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i)
        image.pixels.insert(image.pixels.end(), {r, g, b, a});
    return image;
}

// Works on its own copy. Index 3 is the first pixel's alpha and each step of 4 reaches the next;
// the colour bytes stay, so an encoder that cleared invisible colours would be caught.
shell::RgbaBuffer without_alpha(shell::RgbaBuffer image)
{
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 0;
    return image;
}

// The width of 256 puts every alpha value in each row once. Red equals alpha, so premultiplying
// would show: 100 at alpha 100 would turn into about 39. Green peaks at 15 * 16 = 240 and fits a
// byte.
shell::RgbaBuffer alpha_ramp()
{
    shell::RgbaBuffer image {256, 16, {}};
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 16),
                                                     static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x)});
        }
    }
    return image;
}

struct RoundTrip {
    // Becomes part of the test name, so it must be unique and use only characters googletest
    // accepts there.
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. The image is built when
    // its test runs, not when the table is initialised.
    shell::RgbaBuffer (*make)();
};

// Each shape stresses another part of the encoder: band joining, row filters
// at odd widths, the edges of one row or one column, and alpha kept exactly.
const RoundTrip round_trips[] = {
    {"NoiseWithEveryPixelDistinct", [] { return png_test::distinct_pixels(256, 256); }},
    // Incompressible input makes libdeflate emit stored blocks, which the
    // band joining must step over.
    {"LargeNoiseSpanningManyBands", [] { return png_test::distinct_pixels(1920, 1080, 7); }},
    {"SinglePixel", [] { return filled(1, 1, 12, 34, 56, 78); }},
    {"Width1", [] { return png_test::distinct_pixels(1, 9, 1); }},
    {"Width3", [] { return png_test::distinct_pixels(3, 9, 3); }},
    {"Width5", [] { return png_test::distinct_pixels(5, 9, 5); }},
    {"Width7", [] { return png_test::distinct_pixels(7, 9, 7); }},
    {"Width33", [] { return png_test::distinct_pixels(33, 9, 33); }},
    {"Width255", [] { return png_test::distinct_pixels(255, 9, 255); }},
    {"Width1001", [] { return png_test::distinct_pixels(1001, 9, 1001); }},
    {"FullyTransparentPixelsKeepTheirColour", [] { return without_alpha(png_test::distinct_pixels(64, 48, 3)); }},
    {"SemiTransparentAlphaRamp", alpha_ramp},
    {"WideSingleRow", [] { return png_test::distinct_pixels(3840, 1, 11); }},
    {"TallSingleColumn", [] { return png_test::distinct_pixels(1, 2160, 13); }},
};

// Needs no members: it only ties the RoundTrip parameter to the test body.
class PngRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(PngRoundTrip, LibpngDecodesTheSamePixels)
{
    expect_round_trip(GetParam().make());
}

INSTANTIATE_TEST_SUITE_P(Shapes, PngRoundTrip, testing::ValuesIn(round_trips),
                         [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST(PngEncoder, FlatColourCompressesWell)
{
    const auto image = filled(1920, 1080, 40, 44, 52, 255);
    const auto png = encode_png(image);
    ASSERT_TRUE(png.ok()) << png.error();
    expect_valid_png(*png, image);
    // The pixels take 1920 * 1080 * 4 = 8294400 bytes, so the file must stay below 82944. Validity
    // is checked first, so a small size cannot come from lost data.
    EXPECT_LT(png->size(), image.pixels.size() / 100);
}

// The desktop fixture, through the default settings: pixels survive and the
// file stays within 1.05 times the size libpng writes at its defaults.
TEST(PngEncoder, DesktopScreenshotRoundTripsAndStaysCompact)
{
    const auto image = png_test::load_rgba(LUMIVORA_TEST_DATA_DIR "/desktop-3840x2160.png");
    ASSERT_EQ(image.width, 3840u);
    ASSERT_EQ(image.height, 2160u);
    const auto png = encode_png(image);
    ASSERT_TRUE(png.ok()) << png.error();
    expect_valid_png(*png, image);

    png_image reference;
    // libpng requires the opaque pointer to be null and the version to be set before the structure
    // is used.
    std::memset(&reference, 0, sizeof reference);
    reference.version = PNG_IMAGE_VERSION;
    reference.width = image.width;
    reference.height = image.height;
    reference.format = PNG_FORMAT_RGBA;
    png_alloc_size_t reference_size = 0;
    // This is a macro that takes the image and the size by name and writes the length into
    // reference_size without keeping the file. The two zeros mean no conversion to 8 bits and
    // tightly packed rows.
    ASSERT_TRUE(png_image_write_get_memory_size(reference, reference_size, 0, image.pixels.data(), 0, nullptr));
    EXPECT_LE(static_cast<double>(png->size()), 1.05 * static_cast<double>(reference_size))
        << "ours " << png->size() << " bytes, libpng " << reference_size;
}

// Many small bands on several threads: every band but the last is rewritten
// to join the next, for every filter and a spread of compression levels.
TEST(PngEncoder, ForcedBandsEveryFilterAndLevel)
{
    // With 61 rows of 97 * 4 = 388 bytes, the 1000-byte band size used below gives the three
    // threads many bands to share. Rows 0 to 29 stay noise and rows 30 to 60 are overwritten.
    auto image = png_test::distinct_pixels(97, 61, 5);
    // Half noise, half smooth: gives both stored and Huffman-coded blocks.
    for (std::uint32_t y = image.height / 2; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            // Blue rises in steps 8 pixels wide and reaches 12 * 16 = 192 at x = 96, so it never
            // wraps.
            p[2] = static_cast<std::uint8_t>((x / 8) * 16);
            p[3] = 255;
        }
    }
    for (FilterChoice filter : {FilterChoice::none, FilterChoice::sub, FilterChoice::up, FilterChoice::average,
                                FilterChoice::paeth, FilterChoice::adaptive}) {
        for (int level : {0, 1, 3, 6, 12}) {
            EncodeSettings settings;
            settings.filter = filter;
            settings.level = level;
            settings.threads = 3;
            settings.band_bytes = 1000; // a few rows per band
            const auto png = encode_png_with(image, settings);
            ASSERT_TRUE(png.ok()) << png.error();
            // Adds the filter and level to any failure reported inside expect_valid_png, which
            // knows neither.
            SCOPED_TRACE("filter " + std::to_string(static_cast<int>(filter)) + " level " + std::to_string(level));
            expect_valid_png(*png, image);

            // Adaptive may pick another filter for each row, so only the fixed choices have a
            // predictable type byte.
            if (filter != FilterChoice::adaptive) {
                const auto filtered = png_test::inflate_idat(png_test::read_chunks(*png));
                const std::size_t row = static_cast<std::size_t>(image.width) * 4 + 1;
                // Asserted again because a failure inside expect_valid_png does not stop this
                // test, and the loop indexes by row. The comparison needs FilterChoice values to
                // equal PNG's type bytes, such as 4 for paeth, and applies to the first row too.
                ASSERT_EQ(filtered.size(), row * image.height);
                for (std::size_t y = 0; y < image.height; ++y)
                    ASSERT_EQ(filtered[y * row], static_cast<std::uint8_t>(filter)) << "row " << y;
            }
        }
    }
}

TEST(PngEncoder, OneRowPerBand)
{
    const auto image = png_test::distinct_pixels(40, 50, 9);
    EncodeSettings settings;
    settings.threads = 4;
    // One byte is far less than a row of 40 * 4 = 160 pixel bytes, and a band cannot hold part of
    // a row. That makes 50 bands for four threads, with a join after every row but the last.
    settings.band_bytes = 1;
    const auto png = encode_png_with(image, settings);
    ASSERT_TRUE(png.ok()) << png.error();
    expect_valid_png(*png, image);
}

// The band layout does not depend on the thread count here, so any
// difference in output would come from threads interfering.
TEST(PngEncoder, ThreadCountDoesNotChangeTheOutput)
{
    const auto image = png_test::load_rgba(LUMIVORA_TEST_DATA_DIR "/desktop-3840x2160.png");
    ASSERT_FALSE(image.pixels.empty());
    EncodeSettings settings;
    // The image holds 3840 * 2160 * 4 bytes, about 31.6 MiB, so bands of 1 MiB give four threads
    // plenty of chances to finish out of order. Only the thread count changes between the two
    // calls.
    settings.band_bytes = 1u << 20;
    settings.threads = 1;
    const auto single = encode_png_with(image, settings);
    settings.threads = 4;
    const auto several = encode_png_with(image, settings);
    ASSERT_TRUE(single.ok()) << single.error();
    ASSERT_TRUE(several.ok()) << several.error();
    EXPECT_TRUE(*single == *several);
}

TEST(PngEncoder, SmallIdatChunks)
{
    const auto image = png_test::distinct_pixels(30, 20, 2);
    EncodeSettings settings;
    // The filtered rows come to 20 * 121 = 2420 bytes of noise that hardly compresses, so a limit
    // of 100 should give well over the 10 chunks required below.
    settings.idat_bytes = 100;
    const auto png = encode_png_with(image, settings);
    ASSERT_TRUE(png.ok()) << png.error();
    // Also shows that the zlib stream carries on correctly across chunk borders.
    expect_valid_png(*png, image);
    const auto chunks = png_test::read_chunks(*png);
    std::size_t idats = 0;
    for (const auto& chunk : chunks) {
        if (chunk.type == "IDAT") {
            ++idats;
            EXPECT_LE(chunk.data.size(), 100u);
        }
    }
    EXPECT_GT(idats, 10u);
}

TEST(PngEncoder, RejectsEmptyImages)
{
    for (auto [width, height] : {std::pair {0u, 0u}, std::pair {0u, 5u}, std::pair {5u, 0u}}) {
        // No pixels is the right amount for a zero width or height, so the refusal has to come
        // from the dimensions and not from a size mismatch.
        shell::RgbaBuffer image {width, height, {}};
        const auto png = encode_png(image);
        EXPECT_FALSE(png.ok());
        EXPECT_FALSE(png.error().empty());
    }
}

TEST(PngEncoder, RejectsMismatchedPixelBuffers)
{
    auto image = png_test::distinct_pixels(10, 10);
    // A 10 by 10 image needs 400 bytes. This leaves 399, and the resize below makes 404, one whole
    // pixel too many, so both directions are covered.
    image.pixels.pop_back();
    EXPECT_FALSE(encode_png(image).ok());
    image.pixels.resize(10 * 10 * 4 + 4);
    EXPECT_FALSE(encode_png(image).ok());
}

TEST(PngEncoder, RejectsDimensionsPngCannotStore)
{
    // PNG dimensions are 31-bit; this one would need 8 GiB of pixels anyway.
    shell::RgbaBuffer image {0x80000000u, 1, {}};
    // The width is 2^31, one more than the largest PNG allows. The pixel buffer is empty, so the
    // encoder has to refuse before reading any pixel.
    const auto png = encode_png(image);
    EXPECT_FALSE(png.ok());
}

TEST(PngEncoder, RejectsInvalidLevels)
{
    const auto image = png_test::distinct_pixels(4, 4);
    EncodeSettings settings;
    // libdeflate levels run from 0 to 12, so 13 and -1 lie just outside each end. The image is
    // valid, which leaves the level as the cause of the error; -1 does not mean a default here as
    // it does in zlib.
    settings.level = 13;
    EXPECT_FALSE(encode_png_with(image, settings).ok());
    settings.level = -1;
    EXPECT_FALSE(encode_png_with(image, settings).ok());
}

} // namespace
