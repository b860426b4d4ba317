#pragma once
// PNG encoding of RGBA images into memory.

#include "shell/image.hpp"
#include "shell/result.hpp"

#include <cstdint>
#include <vector>

namespace lumivora::core {

// A standard 8-bit RGBA PNG (colour type 6, no interlace) of the image.
shell::Result<std::vector<std::uint8_t>> encode_png(const shell::RgbaBuffer& image);

} // namespace lumivora::core
