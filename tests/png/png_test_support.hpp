#pragma once
// Independent readers for checking encoder output: libpng's simplified API
// for pixels, and a plain chunk walk with zlib for the container.

#include "shell/image.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace png_test {

struct Decoded {
    bool ok = false;
    std::string message;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes with libpng into 8-bit RGBA; libpng checks every CRC and the zlib
// stream (including its Adler-32) on the way.
Decoded decode_with_libpng(const std::vector<std::uint8_t>& png);

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
    bool crc_ok = false;
};

// Splits a PNG file into chunks; empty when the signature or a length is
// wrong. CRCs are checked with zlib's crc32, not libdeflate's.
std::vector<Chunk> read_chunks(const std::vector<std::uint8_t>& png);

// The concatenated IDAT data inflated with zlib; empty on any zlib error,
// trailing data after the stream included.
std::vector<std::uint8_t> inflate_idat(const std::vector<Chunk>& chunks);

// An image whose pixels are all different and look like noise.
shell::RgbaBuffer distinct_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

// Loads a PNG file through libpng into RGBA.
shell::RgbaBuffer load_rgba(const std::string& path);

} // namespace png_test
