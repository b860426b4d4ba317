#pragma once

#include <cstdint>
#include <vector>

namespace shell {

// An image in memory: 4 bytes per pixel (R, G, B, A, 8 bits each), rows
// stored contiguously from top to bottom.
struct RgbaBuffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

} // namespace shell
