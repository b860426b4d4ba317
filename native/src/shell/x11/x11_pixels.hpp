#pragma once
// Conversion of X image rows (TrueColor pixels described by their channel
// masks) into RGBA bytes.

#include "../result.hpp"

#include <cstddef>
#include <cstdint>

namespace shell::x11 {

struct PixelLayout {
    int bits_per_pixel = 32; // 16, 24 or 32
    bool msb_first = false;  // byte order of a pixel in memory
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
};

// Fails with the reason when `layout` is not one to_rgba can read.
Result<void> check_layout(const PixelLayout& layout);

// Converts width × height pixels; rows are src_stride / dst_stride bytes
// apart. Output is R, G, B, 255. Channels narrower or wider than 8 bits are
// rescaled to 0..255 with rounding. The layout must pass check_layout.
void to_rgba(const PixelLayout& layout, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
             std::uint32_t height, std::uint8_t* dst, std::size_t dst_stride);

// The same result through the per-pixel route only, without the fast paths;
// tests compare the two.
void to_rgba_general(const PixelLayout& layout, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                     std::uint32_t height, std::uint8_t* dst, std::size_t dst_stride);

} // namespace shell::x11
