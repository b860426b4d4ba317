#pragma once
// "Capture in 3 s": a small countdown window, then the overlay, so that the
// user can open a menu or hover over what should be in the picture first.

#include "shell/app.hpp"

#include <chrono>

namespace lumivora::ui {

inline constexpr const char* countdown_label = "countdown";
inline constexpr std::chrono::seconds capture_delay {3};

shell::WindowSettings countdown_window_settings();

// Shows the countdown and opens the overlay once the delay has passed. A
// countdown already running is left to finish.
void start_delayed_capture(const shell::AppHandle& app);

} // namespace lumivora::ui
