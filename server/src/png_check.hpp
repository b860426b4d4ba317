#pragma once
// Decides whether bytes are a well-formed PNG file: signature, a sane IHDR
// first, every chunk's CRC, at least one IDAT, and IEND last with nothing
// after it. Pixel data is not decoded.

#include "result.hpp"

#include <cstdint>
#include <string_view>

namespace share {

struct PngInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::uint32_t max_png_side = 1u << 16;

Result<PngInfo> check_png(std::string_view data);

} // namespace share
