#pragma once
// The Recent Captures window: the capture history, newest first.

#include "shell/app.hpp"

namespace lumivora::ui {

inline constexpr const char* history_label = "history";

shell::WindowSettings history_window_settings();

// Opens the window, or gives the open one the focus. Failures are printed
// and dropped: the program runs on without the window.
void open_history_window(const shell::AppHandle& app);

} // namespace lumivora::ui
