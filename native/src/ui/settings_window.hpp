#pragma once
// The settings window: a frameless 600 x 500 window showing the settings page.

#include "shell/app.hpp"

namespace lumivora::ui {

inline constexpr const char* settings_label = "settings";

// The window as it is built: label, page, title, size and frame.
shell::WindowSettings settings_window_settings();

// Opens the settings window, or gives the open one the focus. Failures are
// dropped: a settings window that cannot open must not end the program.
void open_settings_window(const shell::AppHandle& app);

} // namespace lumivora::ui
