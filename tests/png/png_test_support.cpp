/*
 * Reads PNGs back for tests and makes test images. The two libpng readers go through the
 * simplified API in two stages, header first and pixels second, with the output buffer sized in
 * between. The container path is separate: read_chunks splits the bytes, and inflate_idat takes
 * those chunks and unpacks their joined image data. No state is kept between calls, and failure
 * shows in the returned value.
 */
#include "png_test_support.hpp"

#include <png.h>
#include <zlib.h>

#include <cstring>

namespace png_test {

Decoded decode_with_libpng(const std::vector<std::uint8_t>& png)
{
    Decoded out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        out.message = image.message;
        return out;
    }
    // Must be set before PNG_IMAGE_SIZE, which computes from it: at four bytes a pixel, a 3×2
    // image needs 24.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        out.message = image.message;
        png_image_free(&image);
        return out;
    }
    out.ok = true;
    return out;
}

namespace {

std::uint32_t read_u32(const std::uint8_t* p)
{
    // Big-endian: bytes 0, 0, 1, 2 give 258. Widening before the shift keeps a first byte of 0x80
    // or more out of the sign bit of int.
    return (std::uint32_t {p[0]} << 24) | (std::uint32_t {p[1]} << 16) | (std::uint32_t {p[2]} << 8) | p[3];
}

} // namespace

std::vector<Chunk> read_chunks(const std::vector<std::uint8_t>& png)
{
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0)
        return {};
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (at < png.size()) {
        // Length, type and CRC take 12 bytes even in a chunk without data. A shorter tail discards
        // the chunks already found.
        if (png.size() - at < 12)
            return {};
        const std::uint32_t length = read_u32(&png[at]);
        // Subtracting from what remains, at least 12 here, cannot wrap, however large the length
        // field is.
        if (png.size() - at - 12 < length)
            return {};
        Chunk chunk;
        chunk.type.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
        chunk.data.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        // The CRC covers type and data but not the length field. A mismatch is only recorded, and
        // the walk goes on.
        const uLong crc = crc32(0, &png[at + 4], static_cast<uInt>(length + 4));
        chunk.crc_ok = crc == read_u32(&png[at + 8 + length]);
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    return chunks;
}

std::vector<std::uint8_t> inflate_idat(const std::vector<Chunk>& chunks)
{
    std::vector<std::uint8_t> stream;
    for (const auto& chunk : chunks) {
        if (chunk.type == "IDAT")
            stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
    }
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return {};
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    int status = Z_OK;
    // Each pass empties up to 64 KiB into the result. Truncated or empty input ends the loop too,
    // as inflate then returns Z_BUF_ERROR when it can make no progress.
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    const bool clean = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return clean ? out : std::vector<std::uint8_t> {};
}

shell::RgbaBuffer distinct_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    shell::RgbaBuffer image {width, height, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        // Multiplying by an odd constant permutes 32-bit values, so pixels
        // stay distinct; the xor-shift spreads low-bit changes to all bytes.
        std::uint32_t v = static_cast<std::uint32_t>(i) * 2654435761u + seed;
        // This step is invertible as well, so no two pixels merge. Pixel 0 with seed 1 stays 1
        // here, becomes 0x2c1b3c6d below, and is stored as 6d 3c 1b 2c, alpha included.
        v ^= v >> 15;
        v *= 0x2c1b3c6du; // odd too: still a permutation
        image.pixels[i * 4 + 0] = static_cast<std::uint8_t>(v);
        image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(v >> 8);
        image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(v >> 16);
        image.pixels[i * 4 + 3] = static_cast<std::uint8_t>(v >> 24);
    }
    return image;
}

shell::RgbaBuffer load_rgba(const std::string& path)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    shell::RgbaBuffer out;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        out.pixels.clear();
        return out;
    }
    // Set only once the pixels are read; a failed load is told by its empty pixels, without a
    // message.
    out.width = image.width;
    out.height = image.height;
    return out;
}

} // namespace png_test
