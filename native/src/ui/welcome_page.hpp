#pragma once
// The dashboard window.

#include "overlay.hpp"
#include "shell/app.hpp"

namespace lumivora::ui {

inline constexpr const char* welcome_label = "welcome";

// The event the dashboard's page hears when the capture key moves; its
// payload is the new key ("Ctrl+Alt+K").
inline constexpr const char* capture_key_changed_event = "capture-key-changed";

// The question a second start of the program asks the running one on the
// session bus: "the user started you again". Without a tray icon on screen
// the dashboard is the way back in, so it opens (or comes forward) and the
// answer is yes; with one, nothing happens and the answer is no.
inline constexpr const char* started_again_question = "StartedAgain";

// Opens the dashboard, or gives the open one the focus.
void open_welcome_window(const shell::AppHandle& app);

// Offers started_again_question on the session bus. Fails where there is
// no session bus.
shell::Status offer_started_again(const shell::AppHandle& app);

// The dashboard's own screenshot buttons: the dashboard leaves the screen
// before the desktop is captured, so that it is not in the picture, and
// comes back once the overlay has closed. Call from a task; `dashboard` is
// the window that asked.
void capture_from_dashboard(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& dashboard,
                            OverlayMode mode);

} // namespace lumivora::ui
