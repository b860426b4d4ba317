#include "png_encoder.hpp"

#include "png_deflate_chain.hpp"
#include "png_encode_settings.hpp"
#include "png_filters.hpp"

#include <lumivora/c_handle.hpp>

#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace lumivora::core {

namespace png_detail {

namespace {

constexpr std::size_t kBytesPerPixel = 4;
constexpr std::uint32_t kLargestDimension = 0x7fffffffu; // PNG stores dimensions as 31-bit numbers
constexpr unsigned kMostThreads = 16;

// Fixed choices map straight onto the filter type byte.
static_assert(static_cast<int>(FilterChoice::paeth) == static_cast<int>(RowFilter::paeth)
              && static_cast<int>(FilterChoice::none) == static_cast<int>(RowFilter::none));

using Compressor = lumivora::common::c_handle<libdeflate_compressor, libdeflate_free_compressor>;

// A run of rows compressed on its own. All but the last band end in a
// joinable (non-final, byte-aligned) DEFLATE block, so the bands simply
// concatenate into one stream.
struct Band {
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
    std::vector<std::uint8_t> deflated;
    std::size_t filtered_size = 0;
    std::uint32_t adler = 1;
    const char* failure = nullptr;
};

// One per thread. Its scratch buffers live across the bands it encodes:
// fresh memory costs a page fault per 4 KiB on first touch, which is a
// noticeable share of the time at these speeds.
class BandEncoder {
public:
    BandEncoder(const shell::RgbaBuffer& image, const EncodeSettings& settings, const std::uint8_t* zero_row)
        : m_image(image),
          m_settings(settings),
          m_zero_row(zero_row),
          m_row_bytes(static_cast<std::size_t>(image.width) * kBytesPerPixel)
    {}

    void encode(Band& band, bool last)
    {
        if (!m_compressor) {
            m_compressor.reset(libdeflate_alloc_compressor(m_settings.level));
            if (!m_compressor) {
                band.failure = "could not create a DEFLATE compressor";
                return;
            }
        }
        band.filtered_size = static_cast<std::size_t>(band.rows) * (m_row_bytes + 1);
        if (m_filtered_capacity < band.filtered_size) {
            m_filtered = std::make_unique_for_overwrite<std::uint8_t[]>(band.filtered_size);
            m_filtered_capacity = band.filtered_size;
        }
        filter_band(band);

        const std::size_t bound = libdeflate_deflate_compress_bound(m_compressor.get(), band.filtered_size);
        if (m_deflated_capacity < bound + kJoinableSlack) {
            m_deflated = std::make_unique_for_overwrite<std::uint8_t[]>(bound + kJoinableSlack);
            m_deflated_capacity = bound + kJoinableSlack;
        }
        std::size_t size = libdeflate_deflate_compress(m_compressor.get(), m_filtered.get(), band.filtered_size,
                                                       m_deflated.get(), bound);
        if (size == 0) {
            band.failure = "DEFLATE compression failed";
            return;
        }
        band.adler = libdeflate_adler32(1, m_filtered.get(), band.filtered_size);
        if (!last) {
            const auto joined = make_deflate_joinable(m_deflated.get(), size, m_deflated_capacity);
            if (!joined) {
                band.failure = "could not join the compressed bands";
                return;
            }
            size = *joined;
        }
        band.deflated.assign(m_deflated.get(), m_deflated.get() + size);
    }

private:
    void filter_band(const Band& band)
    {
        std::uint8_t* out = m_filtered.get();
        for (std::uint32_t r = 0; r < band.rows; ++r, out += m_row_bytes + 1) {
            const std::uint32_t y = band.first_row + r;
            const std::uint8_t* row = m_image.pixels.data() + static_cast<std::size_t>(y) * m_row_bytes;
            const std::uint8_t* above = y == 0 ? m_zero_row : row - m_row_bytes;
            if (m_settings.filter == FilterChoice::adaptive) {
                filter_adaptively(row, above, out);
            } else {
                const auto filter = static_cast<RowFilter>(m_settings.filter);
                out[0] = static_cast<std::uint8_t>(filter);
                filter_row(filter, row, above, out + 1, m_row_bytes);
            }
        }
    }

    // Tries each candidate filter and writes the type byte and row of the
    // one with the smallest row_cost. The best output so far is kept by
    // swapping buffers rather than filtering the winner twice.
    void filter_adaptively(const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out)
    {
        if (const auto quick = choose_filter_quickly(row, above, m_row_bytes)) {
            out[0] = static_cast<std::uint8_t>(*quick);
            filter_row(*quick, row, above, out + 1, m_row_bytes);
            return;
        }
        if (!m_trial) {
            m_trial = std::make_unique_for_overwrite<std::uint8_t[]>(m_row_bytes);
            m_best = std::make_unique_for_overwrite<std::uint8_t[]>(m_row_bytes);
        }
        RowFilter best = RowFilter::none;
        std::uint64_t best_cost = row_cost(row, m_row_bytes);
        for (RowFilter filter : {RowFilter::sub, RowFilter::up, RowFilter::paeth}) {
            filter_row(filter, row, above, m_trial.get(), m_row_bytes);
            const std::uint64_t cost = row_cost(m_trial.get(), m_row_bytes);
            if (cost < best_cost) {
                best_cost = cost;
                best = filter;
                std::swap(m_trial, m_best);
            }
        }
        out[0] = static_cast<std::uint8_t>(best);
        std::memcpy(out + 1, best == RowFilter::none ? row : m_best.get(), m_row_bytes);
    }

    const shell::RgbaBuffer& m_image;
    const EncodeSettings& m_settings;
    const std::uint8_t* m_zero_row;
    std::size_t m_row_bytes;
    Compressor m_compressor;
    std::unique_ptr<std::uint8_t[]> m_filtered;
    std::size_t m_filtered_capacity = 0;
    std::unique_ptr<std::uint8_t[]> m_deflated;
    std::size_t m_deflated_capacity = 0;
    std::unique_ptr<std::uint8_t[]> m_trial;
    std::unique_ptr<std::uint8_t[]> m_best;
};

// Runs every band, on up to `threads` threads, the calling one included.
void encode_bands(std::vector<Band>& bands, const shell::RgbaBuffer& image, const EncodeSettings& settings,
                  unsigned threads)
{
    const std::vector<std::uint8_t> zero_row(static_cast<std::size_t>(image.width) * kBytesPerPixel, 0);
    std::atomic<std::size_t> next {0};
    auto work = [&] {
        BandEncoder encoder(image, settings, zero_row.data());
        for (std::size_t i = next++; i < bands.size(); i = next++) {
            // Nothing may escape a helper thread: it would end the program.
            try {
                encoder.encode(bands[i], i + 1 == bands.size());
            } catch (const std::bad_alloc&) {
                bands[i].failure = "out of memory";
            } catch (const std::exception&) {
                bands[i].failure = "unexpected error while compressing";
            }
        }
    };

    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break; // the threads already running, this one included, share the rest
        }
    }
    work();
    for (auto& helper : helpers)
        helper.join();
}

void put_u32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// Writes the PNG file, copying the zlib stream (header, bands, checksum)
// straight into IDAT chunks.
class PngWriter {
public:
    explicit PngWriter(std::size_t size) { m_png.reserve(size); }

    void append(const std::uint8_t* data, std::size_t size) { m_png.insert(m_png.end(), data, data + size); }

    void append_u32(std::uint32_t value)
    {
        std::uint8_t bytes[4];
        put_u32(bytes, value);
        append(bytes, 4);
    }

    void begin_chunk(const char (&type)[5], std::size_t size)
    {
        append_u32(static_cast<std::uint32_t>(size));
        m_chunk_start = m_png.size();
        append(reinterpret_cast<const std::uint8_t*>(type), 4);
    }

    // The CRC covers the chunk type and data.
    void end_chunk() { append_u32(libdeflate_crc32(0, m_png.data() + m_chunk_start, m_png.size() - m_chunk_start)); }

    std::vector<std::uint8_t> take() { return std::move(m_png); }

private:
    std::vector<std::uint8_t> m_png;
    std::size_t m_chunk_start = 0;
};

std::array<std::uint8_t, 2> zlib_header(int level)
{
    // CMF: DEFLATE with a 32 KiB window. FLG carries a level hint and the
    // check bits that make the 16-bit header a multiple of 31.
    const unsigned cmf = 0x78;
    const unsigned level_hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = level_hint << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    return {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
}

shell::Result<std::vector<std::uint8_t>> encode_checked(const shell::RgbaBuffer& image, const EncodeSettings& settings)
{
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * kBytesPerPixel;
    const std::size_t filtered_row = row_bytes + 1;

    unsigned threads = settings.threads != 0 ? settings.threads : usable_cores();
    threads = std::clamp(threads, 1u, kMostThreads);

    // Bands are used even on one thread: a whole 4K frame filtered into one
    // buffer is 33 MB of fresh memory, slower to touch than to compress.
    // Small bands keep each thread's scratch memory small and reused, and
    // cost little in size (matches cannot reach back into the band before).
    // Images that fit in one band are still split so every thread gets work,
    // unless the pieces would be too small to repay the extra thread.
    const std::size_t filtered_size = filtered_row * image.height;
    const std::size_t band_bytes = std::max<std::size_t>(settings.band_bytes, 1);
    std::size_t band_count = (filtered_size + band_bytes - 1) / band_bytes;
    const std::size_t split = std::max<std::size_t>(settings.smallest_split, 1);
    band_count = std::max(band_count, std::min<std::size_t>(threads, filtered_size / split));
    band_count = std::clamp<std::size_t>(band_count, 1, image.height);
    const std::size_t rows_per_band = (image.height + band_count - 1) / band_count;

    std::vector<Band> bands;
    bands.reserve(band_count);
    for (std::size_t first = 0; first < image.height; first += rows_per_band) {
        Band band;
        band.first_row = static_cast<std::uint32_t>(first);
        band.rows = static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_band, image.height - first));
        bands.push_back(std::move(band));
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, bands.size()));
    encode_bands(bands, image, settings, threads);

    uLong adler = adler32(0, nullptr, 0);
    std::size_t stream_size = 2 + 4;
    for (const auto& band : bands) {
        if (band.failure)
            return shell::fail(std::string("PNG encoding failed: ") + band.failure);
        stream_size += band.deflated.size();
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filtered_size));
    }
    std::array<std::uint8_t, 4> adler_bytes {};
    put_u32(adler_bytes.data(), static_cast<std::uint32_t>(adler));
    const std::array<std::uint8_t, 2> header = zlib_header(settings.level);

    // The zlib stream as pieces, cut into IDAT chunks as they are copied.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
    pieces.emplace_back(header.data(), header.size());
    for (const auto& band : bands)
        pieces.emplace_back(band.deflated.data(), band.deflated.size());
    pieces.emplace_back(adler_bytes.data(), adler_bytes.size());

    const std::size_t idat_bytes = std::clamp<std::size_t>(settings.idat_bytes, 1, kLargestDimension);
    const std::size_t idat_count = (stream_size + idat_bytes - 1) / idat_bytes;
    PngWriter png(8 + 25 + stream_size + 12 * idat_count + 12);

    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.append(kSignature.data(), kSignature.size());

    std::array<std::uint8_t, 13> ihdr {};
    put_u32(ihdr.data(), image.width);
    put_u32(ihdr.data() + 4, image.height);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 6;  // colour type: truecolour with alpha
    ihdr[10] = 0; // compression method: zlib
    ihdr[11] = 0; // filter method: adaptive, five filter types
    ihdr[12] = 0; // no interlace
    png.begin_chunk("IHDR", ihdr.size());
    png.append(ihdr.data(), ihdr.size());
    png.end_chunk();

    auto piece = pieces.begin();
    std::size_t piece_offset = 0;
    for (std::size_t remaining = stream_size; remaining > 0;) {
        const std::size_t chunk = std::min(idat_bytes, remaining);
        png.begin_chunk("IDAT", chunk);
        for (std::size_t left = chunk; left > 0;) {
            const std::size_t take = std::min(left, piece->second - piece_offset);
            png.append(piece->first + piece_offset, take);
            left -= take;
            piece_offset += take;
            if (piece_offset == piece->second) {
                ++piece;
                piece_offset = 0;
            }
        }
        png.end_chunk();
        remaining -= chunk;
    }
    png.begin_chunk("IEND", 0);
    png.end_chunk();
    return png.take();
}

} // namespace

unsigned usable_cores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

shell::Result<std::vector<std::uint8_t>> encode_png_with(const shell::RgbaBuffer& image, const EncodeSettings& settings)
{
    if (image.width == 0 || image.height == 0)
        return shell::fail("cannot encode an empty image as PNG");
    if (image.width > kLargestDimension || image.height > kLargestDimension)
        return shell::fail("image too large for PNG");
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * kBytesPerPixel;
    if (image.pixels.size() / row_bytes < image.height || image.pixels.size() != row_bytes * image.height)
        return shell::fail("image pixel buffer does not match its " + std::to_string(image.width) + "x"
                           + std::to_string(image.height) + " size");
    if (settings.level < 0 || settings.level > 12)
        return shell::fail("invalid PNG compression level " + std::to_string(settings.level));
    try {
        return encode_checked(image, settings);
    } catch (const std::bad_alloc&) {
        return shell::fail("out of memory while encoding PNG");
    } catch (const std::exception& error) {
        return shell::fail(std::string("PNG encoding failed: ") + error.what());
    }
}

} // namespace png_detail

shell::Result<std::vector<std::uint8_t>> encode_png(const shell::RgbaBuffer& image)
{
    return png_detail::encode_png_with(image, png_detail::EncodeSettings {});
}

} // namespace lumivora::core
