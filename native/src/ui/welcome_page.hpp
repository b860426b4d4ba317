#pragma once
// The dashboard window.

#include "shell/app.hpp"

namespace lumivora::ui {

inline constexpr const char* welcome_label = "welcome";

// Opens the dashboard, or gives the open one the focus.
void open_welcome_window(const shell::AppHandle& app);

} // namespace lumivora::ui
