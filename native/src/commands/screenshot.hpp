#pragma once
// Cutting the selected region out of the stored desktop image and saving it.

#include "../command_registry.hpp"
#include "../core/frame_store.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace lumivora::commands {

void append_screenshot_commands(CommandTable& table);

// Shows a desktop notification about a capture unless the user turned
// notifications off; a notification that cannot be shown is printed.
void tell_user(const shell::AppHandle& app, const shell::Notification& notification);

// After a capture is saved: upload it (when the settings allow) through the
// upload queue, then open and copy the link, or copy the saved file's
// address when the upload fails or is off; a desktop notification says
// which (when the settings allow). An upload the server asks to wait for, or
// that finds no server, is sent again later and its link copied then.
void share_capture(const shell::AppHandle& app, const std::vector<std::uint8_t>& png, const std::filesystem::path& path,
                   const std::string& backend_base = {});

// The address of a saved file: "file://" and its resolved path (as it is
// when it cannot be resolved), percent-encoded but for the separators.
std::string file_url(const std::filesystem::path& path);

// "Lumivista Screenshots" in the user's pictures folder (or in the current
// folder when no pictures folder is known).
std::filesystem::path screenshots_folder();

// Runs the region command against the store: crop, encode, save. Returns
// the "file://" address of the saved file, or the error text.
shell::Result<std::string> capture_selected_region(const shell::AppHandle& app, core::FrameStore& store, std::int32_t x,
                                                   std::int32_t y, std::uint32_t width, std::uint32_t height);

// Saves the picture as a new capture, then shares it and records it in the
// history from tasks of their own. Returns the "file://" address of the
// saved file, or the error text (the user is told why too).
shell::Result<std::string> save_and_share(const shell::AppHandle& app, std::shared_ptr<const core::RgbaImage> region);

// Writes the bytes as screenshot_<seconds>.png in the folder without ever
// replacing an existing capture (a suffix is added on a collision) and
// without leaving a partial file under the final name. Returns the path.
shell::Result<std::filesystem::path> save_screenshot(const std::filesystem::path& folder, std::int64_t seconds,
                                                     const std::vector<std::uint8_t>& png);

} // namespace lumivora::commands
