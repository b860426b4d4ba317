/*
 * Turns rows of X image pixels into R, G, B, A bytes. The conversions shift by mask positions,
 * divide by channel maxima and index tables without checks of their own, so check_layout has to
 * accept the layout first. to_rgba then picks a route: 32-bit pixels in native order with 8-bit
 * channels go through rows32 a word at a time, and the rest go through to_rgba_general, which
 * assembles each pixel from bytes and looks its channels up in tables. Nothing is kept between
 * calls.
 */
#include "x11_pixels.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace shell::x11 {
namespace {

struct Channel {
    unsigned shift = 0;
    unsigned bits = 0;
};

// Expects one unbroken run of ones: 0x07e0 gives shift 5 and 6 bits. A zero mask would give shift
// 32, which is undefined for a 32-bit value.
Channel channel_of(std::uint32_t mask)
{
    Channel c;
    c.shift = static_cast<unsigned>(std::countr_zero(mask));
    c.bits = static_cast<unsigned>(std::popcount(mask));
    return c;
}

bool contiguous(std::uint32_t mask)
{
    if (mask == 0) {
        return false;
    }
    // With the trailing zeros gone, an unbroken run plus one shares no bit with the run: 0xf800
    // becomes 0x1f, and 0x1f & 0x20 is 0. A gap leaves a bit over: 5 & 6 is 4.
    const std::uint32_t run = mask >> std::countr_zero(mask);
    return (run & (run + 1)) == 0;
}

// Maps every value of a channel to 0..255, rounding to nearest.
std::vector<std::uint8_t> scale_table(unsigned bits)
{
    // Needs 1 to 16 bits: zero bits would divide by zero below, while 16 give 65536 entries and
    // products that still fit 32 bits.
    const std::uint32_t max = (1u << bits) - 1;
    std::vector<std::uint8_t> table(max + 1);
    for (std::uint32_t v = 0; v <= max; ++v) {
        // Half the divisor is added before dividing: for 5 bits, 16 gives (4080 + 15) / 31 = 132,
        // where plain truncation would give 131.
        table[v] = static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
    return table;
}

// Builds the value byte by byte, so neither host byte order nor alignment matters: bytes 34 12
// read as 0x1234, or as 0x3412 when msb_first is set.
std::uint32_t load_pixel(const std::uint8_t* p, int bytes, bool msb_first)
{
    std::uint32_t v = 0;
    if (msb_first) {
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | p[i];
        }
    } else {
        for (int i = bytes - 1; i >= 0; --i) {
            v = (v << 8) | p[i];
        }
    }
    return v;
}

constexpr std::uint32_t opaque = 0xff000000u;

// Four pixels per step: the body is four independent word operations, which
// GCC's SLP pass turns into one 128-bit operation even at -O2.
template <typename Map>
void rows32(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
            std::uint8_t* dst, std::size_t dst_stride, Map map)
{
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + y * src_stride;
        std::uint8_t* d = dst + y * dst_stride;
        std::uint32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            std::uint32_t in[4];
            std::uint32_t out[4];
            // memcpy, since the byte rows need not be aligned for 32-bit access.
            std::memcpy(in, s + 4 * std::size_t {x}, sizeof in);
            out[0] = map(in[0]);
            out[1] = map(in[1]);
            out[2] = map(in[2]);
            out[3] = map(in[3]);
            std::memcpy(d + 4 * std::size_t {x}, out, sizeof out);
        }
        // The one to three pixels left over: a width of 10 takes two steps of four, then pixels 8
        // and 9.
        for (; x < width; ++x) {
            std::uint32_t in;
            std::memcpy(&in, s + 4 * std::size_t {x}, sizeof in);
            const std::uint32_t out = map(in);
            std::memcpy(d + 4 * std::size_t {x}, &out, sizeof out);
        }
    }
}

} // namespace

Result<void> check_layout(const PixelLayout& layout)
{
    const int bpp = layout.bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32) {
        return fail("unsupported pixel size: " + std::to_string(bpp) + " bits");
    }
    const std::array masks {layout.red_mask, layout.green_mask, layout.blue_mask};
    for (const std::uint32_t mask : masks) {
        if (!contiguous(mask) || std::popcount(mask) > 16) {
            return fail("unsupported colour mask " + std::to_string(mask));
        }
        // The size test comes first because shifting a 32-bit mask by 32 is undefined.
        if (bpp < 32 && (mask >> bpp) != 0) {
            return fail("colour mask wider than the pixel");
        }
    }
    if ((layout.red_mask & layout.green_mask) != 0 || (layout.red_mask & layout.blue_mask) != 0
        || (layout.green_mask & layout.blue_mask) != 0) {
        return fail("overlapping colour masks");
    }
    return {};
}

void to_rgba_general(const PixelLayout& layout, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                     std::uint32_t height, std::uint8_t* dst, std::size_t dst_stride)
{
    const int bytes = layout.bits_per_pixel / 8;
    const Channel r = channel_of(layout.red_mask);
    const Channel g = channel_of(layout.green_mask);
    const Channel b = channel_of(layout.blue_mask);
    const auto r_table = scale_table(r.bits);
    const auto g_table = scale_table(g.bits);
    const auto b_table = scale_table(b.bits);
    const std::uint32_t r_max = (1u << r.bits) - 1;
    const std::uint32_t g_max = (1u << g.bits) - 1;
    const std::uint32_t b_max = (1u << b.bits) - 1;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + y * src_stride;
        std::uint8_t* d = dst + y * dst_stride;
        for (std::uint32_t x = 0; x < width; ++x, s += bytes, d += 4) {
            const std::uint32_t v = load_pixel(s, bytes, layout.msb_first);
            // The AND keeps the index within the table, whose last entry is r_max.
            d[0] = r_table[(v >> r.shift) & r_max];
            d[1] = g_table[(v >> g.shift) & g_max];
            d[2] = b_table[(v >> b.shift) & b_max];
            d[3] = 255;
        }
    }
}

void to_rgba(const PixelLayout& layout, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
             std::uint32_t height, std::uint8_t* dst, std::size_t dst_stride)
{
    // The fast paths read a pixel as one native word and write R,G,B,A as one
    // little-endian word, so they need a little-endian host whose byte order
    // matches the image's.
    const bool native_words
        = std::endian::native == std::endian::little && layout.bits_per_pixel == 32 && !layout.msb_first;
    const Channel r = channel_of(layout.red_mask);
    const Channel g = channel_of(layout.green_mask);
    const Channel b = channel_of(layout.blue_mask);
    // 8-bit channels already span 0..255 and need no table; 10-bit ones take the general route.
    if (native_words && r.bits == 8 && g.bits == 8 && b.bits == 8) {
        // For example, 0x00112233 becomes 0xff332211, stored as bytes 11 22 33 ff.
        if (r.shift == 16 && g.shift == 8 && b.shift == 0) {
            // The usual BGRX layout: constant shifts keep the loop tight.
            rows32(src, src_stride, width, height, dst, dst_stride,
                   [](std::uint32_t p) { return ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | opaque; });
            return;
        }
        const unsigned rs = r.shift;
        const unsigned gs = g.shift;
        const unsigned bs = b.shift;
        rows32(src, src_stride, width, height, dst, dst_stride, [=](std::uint32_t p) {
            return ((p >> rs) & 0xffu) | (((p >> gs) & 0xffu) << 8) | (((p >> bs) & 0xffu) << 16) | opaque;
        });
        return;
    }
    to_rgba_general(layout, src, src_stride, width, height, dst, dst_stride);
}

} // namespace shell::x11
