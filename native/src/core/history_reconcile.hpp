#pragma once
// Captures the history lacks: a capture's file is written before its entry,
// so a program ended between the two leaves a file that Recent Captures
// would never show. At start the screenshots folder is compared with the
// history and each such file gets its entry, with its thumbnail.

#include "history.hpp"
#include "image.hpp"
#include "shell/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lumivora::core {

// The second a capture's file name was given ("screenshot_SECONDS.png", or
// "screenshot_SECONDS-N.png" for a later one in the same second); nothing
// for any other name.
std::optional<std::int64_t> capture_file_time(std::string_view name);

// No capture has more pixels (three 8K screens side by side have fewer).
inline constexpr std::uint64_t capture_pixel_limit = std::uint64_t(1) << 27;

// The pixels of a PNG found in the screenshots folder, as straight RGBA;
// nothing when the bytes are not a PNG that decodes or it claims more than
// capture_pixel_limit pixels.
std::optional<RgbaImage> decode_capture_png(std::string_view bytes);

// No capture file is larger; a bigger one is not read.
inline constexpr std::size_t capture_file_limit = std::size_t(512) << 20;

struct ReconcileOutcome {
    std::size_t missing = 0; // files named as captures that the history lacked
    std::size_t added = 0;   // of these, the ones that were PNGs and are now listed
};

// Adds an entry for every file in `folder` that is named as a capture, is a
// regular file (not a link) holding a PNG, and that the history neither
// holds nor was told to forget: its time from its name, its size, its
// dimensions and a thumbnail fitting thumb_width × thumb_height. The folder
// is listed once and only the files the history lacks are opened, so that a
// large folder costs little. A missing folder adds nothing.
shell::Result<ReconcileOutcome> reconcile_history(CaptureHistory& history, const std::filesystem::path& folder,
                                                  std::uint32_t thumb_width, std::uint32_t thumb_height);

} // namespace lumivora::core
