// The time the upload PNG check takes, against plain zlib inflating the same
// image data, in one run: on the 4K desktop screenshot of the test data
// (about 1 MiB) and on a crop of it encoded by libspng to about 100 KiB.
// Also shown: libspng decoding the rows one at a time, which is what the
// check used to spend its time on. Medians of many runs; pin it to one core
// (`taskset -c 2 server_png_check_bench`) on a busy machine.
//
//   server_png_check_bench [RUNS]

#include "png_check.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string; main notices it when the decoding yields no
// pixels.
std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a big-endian number, as PNG stores its lengths: the bytes 0, 0, 1, 2 give 258. The cast
// through unsigned char keeps a byte such as 0xFF at 255 instead of sign-extending it. The caller
// makes sure that four bytes are there.
std::uint32_t be32(const std::string& data, std::size_t at)
{
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The image data of a PNG: its IDAT chunks joined.
std::string image_data(const std::string& png)
{
    std::string joined;
    // The first chunk follows the 8-byte signature. Each chunk has 12 bytes besides its data
    // (length, type and CRC), so an IHDR with 13 bytes of data at 8 puts the next chunk at 33.
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t length = be32(png, pos);
        if (png.compare(pos + 4, 4, "IDAT") == 0)
            joined.append(png, pos + 8, length);
        pos += 12 + length;
    }
    return joined;
}

using Spng = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// An empty result means failure, and width and height are then left as they were.
std::vector<unsigned char> decode_rgba(const std::string& png, std::uint32_t& width, std::uint32_t& height)
{
    Spng ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    spng_ihdr ihdr {};
    std::size_t size = 0;
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
        return {};
    std::vector<unsigned char> pixels(size);
    if (spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_RGBA8, 0) != 0)
        return {};
    width = ihdr.width;
    height = ihdr.height;
    return pixels;
}

// libspng at its defaults (adaptive filters, zlib level 6), as many
// programs write screenshots.
std::string encode_rgba(const std::vector<unsigned char>& pixels, std::uint32_t stride, std::uint32_t x,
                        std::uint32_t y, std::uint32_t width, std::uint32_t height)
{
    std::vector<unsigned char> crop;
    crop.reserve(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
        // Offsets are counted in pixels and then multiplied by 4 bytes: with a stride of 3840, row
        // 1 starts at byte 15360. The caller keeps the crop inside the image, as nothing here
        // checks it.
        const auto* start = pixels.data() + (static_cast<std::size_t>(y + row) * stride + x) * 4;
        crop.insert(crop.end(), start, start + static_cast<std::size_t>(width) * 4);
    }
    Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr {};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx.get(), &ihdr);
    // SPNG_FMT_PNG says that the pixels already have the layout set in the header, 8-bit RGBA;
    // finalizing also writes the closing chunk.
    if (spng_encode_image(ctx.get(), crop.data(), crop.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
        return {};
    std::size_t size = 0;
    int error = 0;
    // Ownership of the buffer passes to the caller, so it is copied into the string and then
    // freed.
    void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
    std::string png(static_cast<const char*>(buffer), size);
    std::free(buffer);
    return png;
}

double median_ms(int runs, const std::function<bool()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        // A failed run ends the program, so the time of work cut short cannot slip into the
        // median.
        if (!work()) {
            std::fprintf(stderr, "a run failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Only the middle element has to be in its sorted place: for 31 runs that is index 15. An even
    // count takes the upper of the two middle times.
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[runs / 2];
}

void measure(const char* label, const std::string& png, int runs)
{
    auto info = share::check_png(png);
    if (!info) {
        std::fprintf(stderr, "%s does not pass the check: %s\n", label, info.error().c_str());
        std::exit(1);
    }
    const std::string stream = image_data(png);
    Spng probe(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(probe.get(), png.data(), png.size());
    std::size_t decoded = 0;
    spng_decoded_image_size(probe.get(), SPNG_FMT_PNG, &decoded);
    // The decoded size leaves out the filter byte that precedes each row in the inflated data,
    // hence one more byte per row. An RGBA crop of 1280 x 100 needs 512000 + 100 bytes, and 64 are
    // spare.
    std::vector<unsigned char> inflated(decoded + info->height + 64);

    const double check = median_ms(runs, [&] { return share::check_png(png).ok(); });
    const double zlib = median_ms(runs, [&] {
        // Set anew in each run, because uncompress overwrites it with the number of bytes written.
        uLongf size = inflated.size();
        return uncompress(inflated.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size()) == Z_OK;
    });
    const double rows = median_ms(runs, [&] {
        Spng ctx(spng_ctx_new(0), spng_ctx_free);
        spng_set_png_buffer(ctx.get(), png.data(), png.size());
        // Progressive mode only prepares the decoding here, so no output buffer is passed; the
        // rows come from the loop below.
        if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0)
            return false;
        std::vector<unsigned char> row(decoded / info->height);
        int rc = 0;
        do {
            rc = spng_decode_row(ctx.get(), row.data(), row.size());
        } while (rc == 0);
        // The end-of-image code is the one good way out of the loop; any other code is a decoding
        // error and fails the run.
        return rc == SPNG_EOI;
    });
    // The ratios divide the other time by that of the check, so 6 ms against 2 ms prints 3.00x,
    // and a value below 1 means that the check is slower.
    std::printf("%-26s %8zu B %5ux%-5u check %7.2f ms | zlib inflate alone %7.2f ms: the check %5.2fx as fast"
                " | libspng row decoding %7.2f ms: the check %5.2fx as fast\n",
                label, png.size(), info->width, info->height, check, zlib, zlib / check, rows, rows / check);
}

} // namespace

int main(int argc, char** argv)
{
    // An argument that is not a number reads as 0 and is raised to 3 runs.
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
    const std::string desktop = read_file(LUMIVORA_TEST_DATA_DIR "/desktop-3840x2160.png");
    std::uint32_t width = 0, height = 0;
    const auto pixels = decode_rgba(desktop, width, height);
    if (pixels.empty()) {
        std::fprintf(stderr, "cannot read the desktop fixture\n");
        return 1;
    }
    // The crop's height is searched for so that the file comes to about 100 KiB.
    std::string small;
    // A binary search for the smallest height whose file reaches 102400 bytes, on the assumption
    // that more rows make a larger file. With 2160 rows the first try is (16 + 2160) / 2 = 1088.
    // If no height tried is large enough, low ends at the full height.
    std::uint32_t low = 16, high = height;
    while (low < high) {
        const std::uint32_t mid = (low + high) / 2;
        small = encode_rgba(pixels, width, 0, 0, 1280, mid);
        if (small.size() < 100u * 1024)
            low = mid + 1;
        else
            high = mid;
    }
    // Encoded once more, because the last height tried in the search need not be the one it
    // settled on.
    small = encode_rgba(pixels, width, 0, 0, 1280, low);

    std::printf("PNG check against zlib inflating the same image data (median of %d runs):\n", runs);
    measure("desktop 4K (~1 MiB)", desktop, runs);
    // The small file takes less time per run, so it gets five times as many: 155 by default.
    measure("crop, libspng (~100 KiB)", small, runs * 5);
    return 0;
}
