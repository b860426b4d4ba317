#pragma once
// Decides whether bytes are a well-formed PNG file: signature, a sane IHDR
// first, every chunk's CRC, at least one IDAT, no animation chunks (acTL,
// fcTL, fdAT), and IEND last with nothing after it; the other chunks as
// libspng judges them; then the pixel data is inflated to its end and walked
// row by row (filter types 0 to 4, as many rows as the header promises), so
// that a broken compressed stream or a header that lies about the size is
// caught before anything is stored.

#include "result.hpp"

#include <cstdint>
#include <string_view>

namespace share {

struct PngInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::uint32_t max_png_side = 1u << 16;

struct PngLimits {
    std::uint32_t max_side = 16384;
    // What the pixels take decoded, in the file's own format: what a viewer
    // must be ready to hold.
    std::uint64_t max_decoded_bytes = 256ull * 1024 * 1024;
    // Pixels that inflate beyond this ratio to the file's size are refused
    // once they decode to more than `ratio_floor_bytes`: only deliberately
    // flat data compresses so far, and it is the shape of an inflation bomb.
    std::uint64_t max_inflation_ratio = 500;
    std::uint64_t ratio_floor_bytes = 16ull * 1024 * 1024;
};

Result<PngInfo> check_png(std::string_view data, const PngLimits& limits);
// With the default limits.
Result<PngInfo> check_png(std::string_view data);

} // namespace share
