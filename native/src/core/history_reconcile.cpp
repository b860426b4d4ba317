/*
 * Gives captures that lie in the screenshots folder without a history entry an entry again. File
 * names are filtered first by their pattern and then against the paths the history knows, so only
 * the remaining files are read and decoded. Each decoded picture supplies the size and a
 * thumbnail, its name supplies the time, and record_found has the last word on whether the entry
 * is added.
 */
#include "history_reconcile.hpp"

#include "image.hpp"
#include "lumivora/files.hpp"
#include "png_encoder.hpp"
#include "shell/cairo_holders.hpp"

#include <cstring>
#include <vector>

namespace lumivora::core {

namespace fs = std::filesystem;

namespace {

// At most 18 digits: the largest such number, 999999999999999999, fits a signed 64-bit integer, so
// the sum in capture_file_time cannot overflow.
bool all_digits(std::string_view text)
{
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The part of the file not yet read. It is only a view, so the bytes have to outlive the decoding.
struct PngReader {
    std::string_view bytes;
};

// Cairo asks for an exact number of bytes. A file that ends early gives an error, which shows up
// as the surface's status, and not a short read.
cairo_status_t read_png_bytes(void* closure, unsigned char* data, unsigned int length)
{
    auto* reader = static_cast<PngReader*>(closure);
    if (reader->bytes.size() < length)
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data(), length);
    reader->bytes.remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

std::optional<RgbaImage> decode_capture_png(std::string_view bytes)
{
    static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
    // The 24 bytes are the signature (8), the chunk's length (4) and type (4), then width and
    // height (4 each) at 16 and 20. Checking the size first keeps header_u32 inside the buffer.
    if (bytes.size() < 24 || bytes.substr(0, 8) != std::string_view(signature, 8) || bytes.substr(12, 4) != "IHDR")
        return std::nullopt;
    // A small file can claim a huge picture: past the largest desktop a
    // capture could come from, it is not decoded at all.
    auto header_u32 = [&](std::size_t at) {
        // PNG numbers are big-endian: the bytes 00 00 07 80 give 1920.
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    // Multiplied in 64 bits, where two 32-bit factors cannot overflow; in 32 bits a huge picture
    // could wrap to a small count.
    if (std::uint64_t(header_u32(16)) * header_u32(20) > capture_pixel_limit)
        return std::nullopt;
    PngReader reader {bytes};
    shell::CairoSurface surface(cairo_image_surface_create_from_png_stream(read_png_bytes, &reader));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    // Cairo requires a flush before the pixels are read directly.
    cairo_surface_flush(surface.get());
    const int width = cairo_image_surface_get_width(surface.get());
    const int height = cairo_image_surface_get_height(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const cairo_format_t format = cairo_image_surface_get_format(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    if (width <= 0 || height <= 0 || !data)
        return std::nullopt;
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by the stride, which may be longer than the width times 4; the output
        // has no such padding.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * std::size_t(stride));
        std::uint8_t* out = image.pixels.data() + std::size_t(y) * std::size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            // Cairo keeps native-endian ARGB, the colour premultiplied.
            std::uint32_t pixel = row[x];
            // The top byte of an RGB24 pixel is undefined, so anything but ARGB32 is taken as
            // opaque.
            std::uint32_t alpha = format == CAIRO_FORMAT_ARGB32 ? pixel >> 24 : 255;
            // Undoes the premultiplying, with rounding: alpha 128 and a stored 64 give (64 * 255 +
            // 64) / 128 = 128. Alpha 0 is answered before the division.
            auto straight = [alpha](std::uint32_t value) {
                return static_cast<std::uint8_t>(alpha == 0 ? 0 : (value * 255 + alpha / 2) / alpha);
            };
            out[x * 4 + 0] = straight((pixel >> 16) & 0xFF);
            out[x * 4 + 1] = straight((pixel >> 8) & 0xFF);
            out[x * 4 + 2] = straight(pixel & 0xFF);
            out[x * 4 + 3] = static_cast<std::uint8_t>(alpha);
        }
    }
    return image;
}

// Accepts "screenshot_1700000000.png" and, with an attempt number, "screenshot_1700000000-2.png";
// both give 1700000000. An attempt of "0", "02" or nothing is refused.
std::optional<std::int64_t> capture_file_time(std::string_view name)
{
    constexpr std::string_view prefix = "screenshot_", suffix = ".png";
    // Requiring more than the 15 characters of prefix and suffix keeps the two from overlapping
    // and leaves a stem that is not empty.
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix
        || name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view stem = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::string_view seconds = stem.substr(0, stem.find('-'));
    if (!all_digits(seconds))
        return std::nullopt;
    if (seconds.size() < stem.size()) {
        std::string_view attempt = stem.substr(seconds.size() + 1);
        // all_digits refuses an empty text, so front() is not reached for a name ending in
        // "-.png".
        if (!all_digits(attempt) || attempt.front() == '0')
            return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : seconds)
        value = value * 10 + (c - '0');
    return value;
}

shell::Result<ReconcileOutcome> reconcile_history(CaptureHistory& history, const fs::path& folder,
                                                  std::uint32_t thumb_width, std::uint32_t thumb_height)
{
    ReconcileOutcome outcome;
    std::error_code listed;
    fs::directory_iterator entries(folder, listed);
    if (listed) {
        // A folder that does not exist yet holds no captures, which is no error.
        if (listed == std::errc::no_such_file_or_directory)
            return outcome;
        return shell::fail("The screenshots folder cannot be listed: " + listed.message());
    }
    // The names alone first: most of a large folder is known already.
    std::vector<std::pair<fs::path, std::int64_t>> candidates;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(listed)) {
        if (listed)
            return shell::fail("The screenshots folder cannot be listed: " + listed.message());
        if (auto time = capture_file_time(it->path().filename().string()))
            candidates.emplace_back(it->path(), *time);
    }
    if (candidates.empty())
        return outcome;
    // Asked for after the listing, so a capture recorded in between is already known and need not
    // be decoded.
    auto known = history.known_paths();
    if (!known)
        return shell::fail(known.error());
    for (const auto& [path, time] : candidates) {
        // Compared as text: `folder` has to be spelled as in the recorded paths, or known captures
        // would look missing.
        if (known->count(path.string()))
            continue;
        // Counted before the file is read, so `missing` includes files that turn out unusable.
        // Those get no entry and are tried again on the next call.
        ++outcome.missing;
        // A link or anything but a regular file is not a capture of ours.
        auto bytes = common::read_regular_file(path, capture_file_limit, common::Links::refuse);
        if (!bytes)
            continue;
        auto image = decode_capture_png(*bytes);
        if (!image)
            continue;
        HistoryEntry entry;
        entry.path = path.string();
        entry.time = time;
        entry.size = bytes->size();
        entry.width = image->width;
        entry.height = image->height;
        // A thumbnail that cannot be made does not cost the entry; it is stored without one.
        if (auto thumbnail = encode_png(shrink_to_fit(*image, thumb_width, thumb_height)))
            entry.thumbnail = std::move(*thumbnail);
        auto recorded = history.record_found(entry);
        // A database failure ends the pass, but entries added before it stay, as each was
        // committed by itself.
        if (!recorded)
            return shell::fail(recorded.error());
        if (*recorded)
            ++outcome.added;
    }
    return outcome;
}

} // namespace lumivora::core
