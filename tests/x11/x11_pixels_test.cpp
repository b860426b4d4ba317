// Conversion of X pixel layouts to RGBA, on synthetic images: no server.

#include "x11_test_support.hpp"

#include "shell/x11/x11_pixels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using shell::x11::check_layout;
using shell::x11::PixelLayout;
using shell::x11::to_rgba;
using shell::x11::to_rgba_general;

// Fills the destination before a conversion. A padding byte that no longer has this value was
// written to.
constexpr std::uint8_t sentinel = 0xa5;

// Holds the same pixels twice: bytes is the memory a converter reads, with padded rows, and raw
// holds the masked pixel words the result is checked against, width × height of them without
// padding.
struct Image {
    PixelLayout layout;
    unsigned width = 0;
    unsigned height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> raw;
};

// A noise image in `layout`, with padding at the end of each row whose bytes
// must be ignored.
Image make_image(const PixelLayout& layout, unsigned width, unsigned height, std::uint64_t seed)
{
    Image image {layout, width, height, 0, {}, {}};
    const unsigned bytes = static_cast<unsigned>(layout.bits_per_pixel) / 8;
    // The 13 extra bytes make the row length differ from the pixel data: 5 pixels of 24 bits take
    // 15 bytes, the stride is 28. Code that computed the stride from the width would drift from
    // the second row on.
    image.stride = std::size_t {width} * bytes + 13;
    image.bytes.assign(image.stride * height, 0);
    x11_test::Noise noise(seed);
    const std::uint32_t all = layout.red_mask | layout.green_mask | layout.blue_mask;
    for (unsigned y = 0; y < height; ++y) {
        // Noise instead of zeros, so a converter that reads padding as pixels gives visibly wrong
        // colours.
        for (std::size_t i = std::size_t {width} * bytes; i < image.stride; ++i) {
            image.bytes[y * image.stride + i] = static_cast<std::uint8_t>(noise.next());
        }
        for (unsigned x = 0; x < width; ++x) {
            const std::uint64_t n = noise.next();
            // Bits outside the masks are random too: they must not leak.
            std::uint32_t word = static_cast<std::uint32_t>(n);
            // Cuts the word to the pixel's size, 0xffff for two bytes. Four bytes are left out
            // because shifting a 32-bit value by 32 is undefined.
            if (bytes < 4) {
                word &= (1u << (8 * bytes)) - 1;
            }
            // Only the colour bits are expected back, while the full word, with its random unused
            // bits, goes into the image.
            image.raw.push_back(word & all);
            std::uint8_t* p = &image.bytes[y * image.stride + std::size_t {x} * bytes];
            for (unsigned b = 0; b < bytes; ++b) {
                // The 16-bit word 0xf81f is stored as f8 1f when the most significant byte comes
                // first, and as 1f f8 otherwise.
                const unsigned shift = layout.msb_first ? 8 * (bytes - 1 - b) : 8 * b;
                p[b] = static_cast<std::uint8_t>(word >> shift);
            }
        }
    }
    return image;
}

using Convert = void (*)(const PixelLayout&, const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                         std::uint8_t*, std::size_t);

// Converts into a buffer with padded rows and checks every pixel and that
// the padding was left alone.
::testing::AssertionResult converts(const Image& image, Convert convert)
{
    // Eight spare bytes, room for two more pixels, so a step of several pixels that runs past the
    // end of a row lands in the padding and is found below.
    const std::size_t dst_stride = std::size_t {image.width} * 4 + 8;
    std::vector<std::uint8_t> dst(dst_stride * image.height, sentinel);
    convert(image.layout, image.bytes.data(), image.stride, image.width, image.height, dst.data(), dst_stride);
    const x11_test::Masks masks {image.layout.red_mask, image.layout.green_mask, image.layout.blue_mask};
    for (unsigned y = 0; y < image.height; ++y) {
        for (unsigned x = 0; x < image.width; ++x) {
            // The expected colour comes from the test support and the masks, not from the
            // converter under test.
            const auto want = x11_test::rgba_of(image.raw[std::size_t {y} * image.width + x], masks);
            const std::uint8_t* have = &dst[y * dst_stride + std::size_t {x} * 4];
            for (int c = 0; c < 4; ++c) {
                if (have[c] != want[c]) {
                    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") channel " << c << ": got "
                                                         << int {have[c]} << " want " << int {want[c]};
                }
            }
        }
        // Checked after each row, the last one included.
        for (std::size_t i = std::size_t {image.width} * 4; i < dst_stride; ++i) {
            if (dst[y * dst_stride + i] != sentinel) {
                return ::testing::AssertionFailure() << "row " << y << " padding overwritten";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

struct LayoutCase {
    std::string name;
    PixelLayout layout;
};

// Shown instead of the raw bytes gtest prints by default.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class PixelLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PixelLayouts, FastAndGeneralRoutesGiveTheExactColours)
{
    const PixelLayout& layout = GetParam().layout;
    // Without this, a layout that check_layout refuses would reach the converters, whose result
    // then means nothing.
    ASSERT_TRUE(check_layout(layout).ok()) << check_layout(layout).error();
    // Widths around the four-pixel step, and a wide one.
    for (unsigned width : {1u, 3u, 4u, 5u, 8u, 61u, 256u}) {
        // The seed depends on the width, so each size has its own noise, yet repeated runs see the
        // same pixels. Both routes convert the same image.
        const Image image = make_image(layout, width, 7, 1000 + width);
        EXPECT_TRUE(converts(image, to_rgba)) << "width " << width;
        EXPECT_TRUE(converts(image, to_rgba_general)) << "width " << width;
    }
}

// Keeps the table below short: bits per pixel, most significant byte first or not, then the red,
// green and blue masks.
PixelLayout make(int bpp, bool msb, std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return PixelLayout {bpp, msb, r, g, b};
}

// Varies channel order, byte order, pixel size and channel width. The names end up in the test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, PixelLayouts,
                         ::testing::Values(LayoutCase {"bgrx32", make(32, false, 0xff0000, 0xff00, 0xff)},
                                           LayoutCase {"rgbx32", make(32, false, 0xff, 0xff00, 0xff0000)},
                                           LayoutCase {"xbgr32", make(32, false, 0xff00, 0xff0000, 0xff000000)},
                                           LayoutCase {"bgrx32msb", make(32, true, 0xff0000, 0xff00, 0xff)},
                                           LayoutCase {"ten_bit", make(32, false, 0x3ff00000, 0xffc00, 0x3ff)},
                                           LayoutCase {"packed24", make(24, false, 0xff0000, 0xff00, 0xff)},
                                           LayoutCase {"packed24msb", make(24, true, 0xff0000, 0xff00, 0xff)},
                                           LayoutCase {"rgb565", make(16, false, 0xf800, 0x7e0, 0x1f)},
                                           LayoutCase {"rgb565msb", make(16, true, 0xf800, 0x7e0, 0x1f)},
                                           LayoutCase {"rgb555", make(16, false, 0x7c00, 0x3e0, 0x1f)}),
                         [](const auto& info) { return info.param.name; });

TEST(PixelConversion, BgrxBytesBecomeRgba)
{
    // Written out byte by byte: B, G, R, X in memory.
    const std::uint8_t src[] = {0x10, 0x20, 0x30, 0x99, 0xfe, 0x01, 0x80, 0x00};
    // Starts at zero, so the 0xff in each alpha byte must have been written by the conversion. The
    // unused source bytes 0x99 and 0x00 both have to become 0xff.
    std::uint8_t dst[8] = {};
    to_rgba(make(32, false, 0xff0000, 0xff00, 0xff), src, sizeof src, 2, 1, dst, sizeof dst);
    const std::uint8_t want[] = {0x30, 0x20, 0x10, 0xff, 0x80, 0x01, 0xfe, 0xff};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(dst[i], want[i]) << "byte " << i;
    }
}

TEST(PixelConversion, FullChannelsReachWhiteAndEmptyOnesBlack)
{
    // The first pixel, 0xffff, has red and blue at 31 and green at 63, and each must become 255.
    // Merely shifting them up would give 248 and 252. The second pixel is zero and must be black,
    // but opaque.
    const PixelLayout rgb565 = make(16, false, 0xf800, 0x7e0, 0x1f);
    const std::uint8_t src[] = {0xff, 0xff, 0x00, 0x00};
    std::uint8_t dst[8] = {};
    to_rgba(rgb565, src, sizeof src, 2, 1, dst, sizeof dst);
    const std::uint8_t want[] = {255, 255, 255, 255, 0, 0, 0, 255};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(dst[i], want[i]) << "byte " << i;
    }
}

TEST(PixelConversion, UnreadableLayoutsAreRejected)
{
    // These masks are contiguous, separate and fit into eight bits, so it is the pixel size alone
    // that is refused.
    EXPECT_FALSE(check_layout(make(8, false, 0xe0, 0x1c, 0x03)).ok());
    EXPECT_FALSE(check_layout(make(32, false, 0xff00ff, 0xff00, 0xff000000)).ok()); // gap
    EXPECT_FALSE(check_layout(make(32, false, 0xff0000, 0xffff00, 0xff)).ok());     // overlap
    EXPECT_FALSE(check_layout(make(16, false, 0xff0000, 0xff00, 0xff)).ok());       // too wide
    EXPECT_FALSE(check_layout(make(32, false, 0, 0xff00, 0xff)).ok());              // empty
    // The counterpart to the refusals: a check that rejected everything would fail here.
    EXPECT_TRUE(check_layout(make(32, false, 0xff0000, 0xff00, 0xff)).ok());
}

} // namespace
