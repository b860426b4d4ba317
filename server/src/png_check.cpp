#include "png_check.hpp"

#include <spng.h>
#include <zlib.h>

#include <memory>
#include <vector>

namespace share {

namespace {

std::uint32_t be32(std::string_view data, std::size_t at)
{
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool valid_depth(unsigned color_type, unsigned depth)
{
    switch (color_type) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

namespace {

Result<PngInfo> check_structure(std::string_view data)
{
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (data.substr(0, signature.size()) != signature)
        return fail("not a PNG file (no PNG signature)");

    PngInfo info;
    std::size_t pos = signature.size();
    bool first = true;
    bool seen_idat = false;
    while (true) {
        if (data.size() - pos < 12)
            return fail("the PNG file is truncated");
        std::uint32_t length = be32(data, pos);
        if (length > 0x7fffffffu || data.size() - pos - 12 < length)
            return fail("the PNG file is truncated");
        std::string_view type = data.substr(pos + 4, 4);
        for (char c : type)
            if (!is_letter(c))
                return fail("the PNG file holds a malformed chunk type");
        std::string_view body = data.substr(pos + 8, length);
        std::uint32_t stored_crc = be32(data, pos + 8 + length);
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        if (crc != stored_crc)
            return fail("a PNG chunk fails its checksum (" + std::string(type) + ")");

        if (first) {
            if (type != "IHDR" || length != 13)
                return fail("the PNG file does not start with its header chunk");
            info.width = be32(body, 0);
            info.height = be32(body, 4);
            auto depth = static_cast<unsigned char>(body[8]);
            auto color = static_cast<unsigned char>(body[9]);
            if (info.width == 0 || info.height == 0 || info.width > max_png_side || info.height > max_png_side)
                return fail("the PNG image size is out of range");
            if (!valid_depth(color, depth) || body[10] != 0 || body[11] != 0 || (body[12] != 0 && body[12] != 1))
                return fail("the PNG header names an invalid pixel format");
            first = false;
        } else if (type == "IHDR") {
            return fail("the PNG file holds a second header chunk");
        } else if (type == "acTL" || type == "fcTL" || type == "fdAT") {
            // Every frame of an animation is decoded by a viewer, while only
            // the first is counted here: 350 frames of 4096 x 4096 would pass
            // as 64 MiB and take 22 GiB to show. Screenshots are never animated.
            return fail("the PNG file is animated (APNG), and animated images are not accepted");
        } else if (type == "IDAT") {
            seen_idat = true;
        } else if (type == "IEND") {
            if (!seen_idat)
                return fail("the PNG file holds no image data");
            if (pos + 12 != data.size())
                return fail("data follows the end of the PNG file");
            return info;
        }
        pos += 12 + length;
    }
}

} // namespace

Result<PngInfo> check_png(std::string_view data)
{
    return check_png(data, PngLimits {});
}

Result<PngInfo> check_png(std::string_view data, const PngLimits& limits)
{
    auto info = check_structure(data);
    if (!info)
        return info;
    if (info->width > limits.max_side || info->height > limits.max_side)
        return fail("the PNG image is larger than " + std::to_string(limits.max_side) + " pixels on a side");

    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx)
        return fail("the PNG decoder cannot start");
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_image_limits(ctx.get(), limits.max_side, limits.max_side);
    // Ancillary chunks are kept by the decoder; a file may not make it hold
    // more than the file itself.
    spng_set_chunk_limits(ctx.get(), data.size(), data.size());
    spng_set_png_buffer(ctx.get(), data.data(), data.size());
    auto decode_error = [](int rc) { return fail(std::string("the PNG file does not decode: ") + spng_strerror(rc)); };

    std::size_t decoded = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &decoded); rc != 0)
        return decode_error(rc);
    if (decoded > limits.max_decoded_bytes)
        return fail("the PNG image decodes to more than " + std::to_string(limits.max_decoded_bytes) + " bytes");
    if (decoded > limits.ratio_floor_bytes && decoded / data.size() > limits.max_inflation_ratio)
        return fail("the PNG pixel data inflates more than " + std::to_string(limits.max_inflation_ratio)
                    + " times (an inflation bomb)");

    // Decoded a row at a time: the memory used is one row, whatever the size.
    if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE); rc != 0)
        return decode_error(rc);
    std::vector<unsigned char> row(decoded / info->height);
    int rc = 0;
    do {
        rc = spng_decode_row(ctx.get(), row.data(), row.size());
    } while (rc == 0);
    if (rc != SPNG_EOI)
        return decode_error(rc);
    // The chunks after the pixel data, up to the end, are read too.
    if (rc = spng_decode_chunks(ctx.get()); rc != 0)
        return decode_error(rc);
    return info;
}

} // namespace share
