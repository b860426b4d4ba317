#pragma once
// The overlay: capturing the desktop when it opens, and opening and closing
// its window.

#include "core/frame_store.hpp"
#include "core/image.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/screens.hpp"

#include <vector>

namespace lumivora::ui {

inline constexpr const char* overlay_label = "overlay";

// One image of the whole bounding rectangle, each screen drawn at its offset
// from the rectangle's top-left corner; uncovered parts stay transparent black.
shell::Result<core::RgbaImage> capture_desktop(shell::ScreenSource& source,
                                               const std::vector<shell::ScreenInfo>& screens,
                                               const core::DesktopBounds& bounds);

// What the overlay does with the selection: save and share it at once, or
// let the user draw on it first (Capture and Edit).
enum class OverlayMode { capture, edit };

// Opens the overlay over the whole desktop with a fresh capture behind it.
// Every failure is logged and swallowed.
void create_overlay(const shell::AppHandle& app, core::FrameStore& store, OverlayMode mode = OverlayMode::capture);

// The same with the program's own frame store (its managed state), for the
// shortcut, the tray and the page command.
void create_overlay(const shell::AppHandle& app, OverlayMode mode = OverlayMode::capture);

// Tells the user, in a notification, when the desktop asks them whether this
// program may take screenshots (GNOME's first screenshot), while the capture
// waits for their answer.
void listen_for_screenshot_questions(const shell::AppHandle& app);

// Asks the overlay window, if any, to close; when it closes, the session is
// told how.
shell::Status force_close_overlay(const shell::AppHandle& app, shell::OverlayEnd how = shell::OverlayEnd::force_closed);

// The body of the Ctrl+Alt+X handler.
void close_overlay_by_shortcut(const shell::AppHandle& app);

} // namespace lumivora::ui
