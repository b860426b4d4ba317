#include "png_check.hpp"

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <vector>

namespace share {

namespace {

std::uint32_t be32(std::string_view data, std::size_t at)
{
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void put_be32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

void append_chunk(std::string& out, std::string_view type, std::string_view body)
{
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t start = out.size();
    out.append(type);
    out.append(body);
    put_be32(out, static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start),
                                                   static_cast<uInt>(out.size() - start))));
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

unsigned channels(unsigned color_type)
{
    switch (color_type) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Chunk {
    std::string_view type;
    std::string_view body;
};

struct Structure {
    PngInfo info;
    unsigned depth = 0;
    unsigned color = 0;
    bool interlaced = false;
    std::vector<Chunk> chunks; // every chunk in file order, IHDR first and IEND last
};

Result<Structure> check_structure(std::string_view data)
{
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (data.substr(0, signature.size()) != signature)
        return fail("not a PNG file (no PNG signature)");

    Structure found;
    PngInfo& info = found.info;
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
        // libdeflate's CRC-32 is the same function as zlib's, several times faster.
        std::uint32_t crc = libdeflate_crc32(0, type.data(), 4);
        crc = libdeflate_crc32(crc, body.data(), body.size());
        if (crc != stored_crc)
            return fail("a PNG chunk fails its checksum (" + std::string(type) + ")");
        found.chunks.push_back({type, body});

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
            found.depth = depth;
            found.color = color;
            found.interlaced = body[12] == 1;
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
            return found;
        }
        pos += 12 + length;
    }
}

// Bytes in one row of `width` pixels, without its filter type byte.
std::uint64_t row_bytes(const Structure& png, std::uint64_t width)
{
    return (width * channels(png.color) * png.depth + 7) / 8;
}

// The rows of the image as they are stored (each pass of an interlaced image
// on its own), in the order they appear in the inflated data.
struct RowRun {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0; // per row, the filter type byte included
};

std::vector<RowRun> stored_rows(const Structure& png)
{
    const std::uint64_t width = png.info.width, height = png.info.height;
    if (!png.interlaced)
        return {{height, 1 + row_bytes(png, width)}};
    // Adam7: each pass's first column and row, and its steps.
    static constexpr std::array<std::array<unsigned, 4>, 7> passes
        = {{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
    std::vector<RowRun> runs;
    for (const auto& [x0, y0, dx, dy] : passes) {
        const std::uint64_t columns = width > x0 ? (width - x0 + dx - 1) / dx : 0;
        const std::uint64_t rows = height > y0 ? (height - y0 + dy - 1) / dy : 0;
        if (columns != 0 && rows != 0)
            runs.push_back({rows, 1 + row_bytes(png, columns)});
    }
    return runs;
}

// Follows the inflated bytes row by row and refuses a filter type other than
// the five the format defines (0 to 4).
class FilterWalker {
public:
    explicit FilterWalker(std::vector<RowRun> runs) : m_runs(std::move(runs)) { start_run(); }

    // False on an invalid filter type. Bytes past the last row are ignored,
    // as decoders ignore them.
    bool take(const unsigned char* data, std::size_t size)
    {
        std::size_t at = 0;
        while (at < size && m_run < m_runs.size()) {
            if (m_into_row == 0 && data[at] > 4)
                return false;
            const std::uint64_t step = std::min<std::uint64_t>(m_row_bytes - m_into_row, size - at);
            at += step;
            m_into_row += step;
            if (m_into_row == m_row_bytes) {
                m_into_row = 0;
                if (--m_rows_left == 0) {
                    ++m_run;
                    start_run();
                }
            }
        }
        return true;
    }

    bool complete() const { return m_run == m_runs.size(); }

private:
    void start_run()
    {
        if (m_run < m_runs.size()) {
            m_rows_left = m_runs[m_run].rows;
            m_row_bytes = m_runs[m_run].bytes;
        }
    }

    std::vector<RowRun> m_runs;
    std::size_t m_run = 0;
    std::uint64_t m_rows_left = 0;
    std::uint64_t m_row_bytes = 0;
    std::uint64_t m_into_row = 0;
};

// Inflated at once into a buffer of the stored size up to this much (a 4K
// RGBA screenshot is 33 MB), which is several times faster than zlib's
// streaming inflate; larger images are inflated a piece at a time so that
// the memory a check holds stays bounded whatever the operator allows.
constexpr std::uint64_t kWholeInflateLimit = 48ull << 20;
constexpr std::size_t kStreamPiece = 256u << 10;

// Inflated data past the last row is ignored, as decoders ignore it, up to
// this much.
constexpr std::uint64_t kMostBeyondTheRows = 1u << 20;

Result<PngInfo> inflate_in_pieces(FilterWalker walker, std::string_view stream, const PngInfo& info);

// The reasons are libspng's own words, as when it decoded the rows.
Result<PngInfo> decode_failure(const char* why)
{
    return fail(std::string("the PNG file does not decode: ") + why);
}

// Inflates the pixel data in full and checks that it holds exactly the rows
// the header promises, each with a valid filter type. The rows need not be
// unfiltered for that: any bytes after a valid type byte are a valid row.
Result<PngInfo> check_pixel_data(const Structure& png, std::string_view stream)
{
    const std::vector<RowRun> runs = stored_rows(png);
    std::uint64_t stored = 0;
    for (const RowRun& run : runs)
        stored += run.rows * run.bytes;
    FilterWalker walker(runs);

    if (stored <= kWholeInflateLimit) {
        auto out = std::make_unique_for_overwrite<unsigned char[]>(stored);
        std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!inflater)
            return fail("the PNG decoder cannot start");
        std::size_t out_size = 0;
        const libdeflate_result rc
            = libdeflate_zlib_decompress(inflater.get(), stream.data(), stream.size(), out.get(), stored, &out_size);
        // Anything but a stream of at most the image's size (data past the
        // last row, a damaged or missing checksum) is judged by the
        // streaming inflate below, as it always was.
        if (rc == LIBDEFLATE_SUCCESS) {
            if (!walker.take(out.get(), out_size))
                return decode_failure(spng_strerror(SPNG_EFILTER));
            if (!walker.complete())
                return decode_failure(spng_strerror(SPNG_EIDAT_TOO_SHORT));
            return png.info;
        }
    }
    return inflate_in_pieces(std::move(walker), stream, png.info);
}

// zlib's inflate, a piece at a time, for the largest images and the odd
// streams: the whole stream is inflated, so damage anywhere in it is found,
// and a stream that simply stops after the last row (its checksum missing)
// passes, as decoders show it. What follows the last row is bounded.
Result<PngInfo> inflate_in_pieces(FilterWalker walker, std::string_view stream, const PngInfo& info)
{
    z_stream inflater {};
    if (inflateInit(&inflater) != Z_OK)
        return fail("the PNG decoder cannot start");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&inflater, inflateEnd);
    std::vector<unsigned char> piece(kStreamPiece);
    std::string_view rest = stream;
    std::uint64_t beyond = 0; // inflated bytes after the last row
    for (;;) {
        if (inflater.avail_in == 0 && !rest.empty()) {
            const std::size_t take = std::min<std::size_t>(rest.size(), 1u << 30);
            inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
            inflater.avail_in = static_cast<uInt>(take);
            rest.remove_prefix(take);
        }
        inflater.next_out = piece.data();
        inflater.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&inflater, Z_NO_FLUSH);
        const std::size_t produced = piece.size() - inflater.avail_out;
        if (walker.complete())
            beyond += produced;
        else if (!walker.take(piece.data(), produced))
            return decode_failure(spng_strerror(SPNG_EFILTER));
        if (beyond > kMostBeyondTheRows)
            return decode_failure("the image data holds far more than the image");
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_BUF_ERROR && inflater.avail_in == 0 && rest.empty())
            break; // the stream stops here
        if (rc != Z_OK)
            return decode_failure(spng_strerror(SPNG_EIDAT_STREAM));
    }
    if (!walker.complete())
        return decode_failure(spng_strerror(SPNG_EIDAT_TOO_SHORT));
    return info;
}

// The file with its header made 1 x 1 and its image data replaced by that of
// a 1 x 1 image, everything else byte for byte: what libspng needs to check
// the other chunks (their order, their contents, what follows the image
// data) without decoding the real image a second time.
std::string with_a_single_pixel(const Structure& png)
{
    std::string ihdr(png.chunks.front().body);
    for (std::size_t at : {std::size_t {0}, std::size_t {4}}) {
        std::string one;
        put_be32(one, 1);
        ihdr.replace(at, 4, one);
    }
    const std::string row(1 + row_bytes(png, 1), '\0'); // the one pixel is the first of the first pass
    std::array<unsigned char, 64> packed {};
    uLongf packed_size = packed.size();
    compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(row.data()), static_cast<uLong>(row.size()),
              1);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    append_chunk(out, "IHDR", ihdr);
    bool replaced = false;
    for (std::size_t i = 1; i < png.chunks.size(); ++i) {
        const Chunk& chunk = png.chunks[i];
        if (chunk.type == "IDAT" && !replaced) {
            // The first run of image data chunks becomes one.
            while (i + 1 < png.chunks.size() && png.chunks[i + 1].type == "IDAT")
                ++i;
            append_chunk(out, "IDAT", std::string_view(reinterpret_cast<const char*>(packed.data()), packed_size));
            replaced = true;
            continue;
        }
        append_chunk(out, chunk.type, chunk.body);
    }
    return out;
}

// libspng reads every chunk but the image data: the palette against the
// pixel format, the ancillary chunks' contents and order, and nothing but
// known-safe chunks after the image data.
Result<PngInfo> check_other_chunks(const Structure& png, std::size_t file_size)
{
    const std::string stand_in = with_a_single_pixel(png);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx)
        return fail("the PNG decoder cannot start");
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    // Ancillary chunks are kept by the decoder; a file may not make it hold
    // more than the file itself.
    spng_set_chunk_limits(ctx.get(), file_size, file_size);
    spng_set_png_buffer(ctx.get(), stand_in.data(), stand_in.size());
    auto decode_error = [](int rc) { return fail(std::string("the PNG file does not decode: ") + spng_strerror(rc)); };
    std::array<unsigned char, 16> pixel {};
    if (int rc = spng_decode_image(ctx.get(), pixel.data(), pixel.size(), SPNG_FMT_PNG, 0); rc != 0)
        return decode_error(rc);
    // The chunks after the pixel data, up to the end, are read too.
    if (int rc = spng_decode_chunks(ctx.get()); rc != 0)
        return decode_error(rc);
    return png.info;
}

} // namespace

Result<PngInfo> check_png(std::string_view data)
{
    return check_png(data, PngLimits {});
}

Result<PngInfo> check_png(std::string_view data, const PngLimits& limits)
{
    auto png = check_structure(data);
    if (!png)
        return fail(png.error());
    const PngInfo& info = png->info;
    if (info.width > limits.max_side || info.height > limits.max_side)
        return fail("the PNG image is larger than " + std::to_string(limits.max_side) + " pixels on a side");

    // What a viewer holds once the image is decoded in the file's own format.
    const std::uint64_t decoded = row_bytes(*png, info.width) * info.height;
    if (decoded > limits.max_decoded_bytes)
        return fail("the PNG image decodes to more than " + std::to_string(limits.max_decoded_bytes) + " bytes");
    if (decoded > limits.ratio_floor_bytes && decoded / data.size() > limits.max_inflation_ratio)
        return fail("the PNG pixel data inflates more than " + std::to_string(limits.max_inflation_ratio)
                    + " times (an inflation bomb)");

    if (auto other = check_other_chunks(*png, data.size()); !other)
        return other;

    // The image data is the first run of IDAT chunks, joined; a later IDAT
    // has been refused by the chunk check above.
    std::string joined;
    std::string_view stream;
    std::size_t first = 1;
    while (png->chunks[first].type != "IDAT")
        ++first;
    std::size_t last = first;
    while (png->chunks[last + 1].type == "IDAT")
        ++last;
    if (first == last) {
        stream = png->chunks[first].body;
    } else {
        std::size_t size = 0;
        for (std::size_t i = first; i <= last; ++i)
            size += png->chunks[i].body.size();
        joined.reserve(size);
        for (std::size_t i = first; i <= last; ++i)
            joined.append(png->chunks[i].body);
        stream = joined;
    }
    return check_pixel_data(*png, stream);
}

} // namespace share
