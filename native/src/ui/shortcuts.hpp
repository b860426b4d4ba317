#pragma once
// The two system-wide shortcuts: force-close the overlay, and capture, whose
// combination the user chooses in the settings.

#include "shell/app.hpp"

#include <mutex>
#include <string>

namespace lumivora::ui {

inline constexpr const char* default_capture_shortcut = "Ctrl+Shift+P";
inline constexpr const char* force_close_shortcut = "Ctrl+Alt+X";
// Capture and Edit.
inline constexpr const char* edit_shortcut = "Ctrl+Shift+E";

// The combination capture has now: the app's managed state, empty until
// the shortcuts are registered.
struct CaptureShortcut {
    std::mutex mutex;
    std::string accelerator;
};

// Registers Ctrl+Alt+X (force-close the overlay), then the stored capture
// combination, or Ctrl+Shift+P when the stored one cannot be had. A refused
// registration of the fixed ones ends the program.
void register_shortcuts(const shell::AppHandle& app);

// Whether a text names a combination that may serve as a system-wide
// shortcut: a known key, with Ctrl, Alt or Super unless it is a function key
// or Print (a plain letter would be taken from every program's typing), and
// neither a key every program gives a meaning (Ctrl+C, Ctrl+Z, Alt+Tab...)
// nor one of this program's own keys; the refusal names the clash.
shell::Status check_capture_shortcut(const std::string& accelerator);

// Moves capture to the combination at once; when it is invalid or taken the
// old one stays, and the failure says why in words for the user. Before the
// shortcuts are registered (no capture key yet) only the check runs.
shell::Status change_capture_shortcut(const shell::AppHandle& app, const std::string& accelerator);

// The combination capture has now; empty before registration.
std::string capture_shortcut(const shell::AppHandle& app);

} // namespace lumivora::ui
