#pragma once
// Opening one of the program's windows from a menu or a button.

#include "shell/app.hpp"

namespace lumivora::ui {

// Builds the window, or gives the one open under its label the focus (also
// when another opening won the label in between). Fails, with the reason,
// when it can neither be built nor found, or refuses the focus.
shell::Status open_or_focus(const shell::AppHandle& app, const shell::WindowSettings& settings);

} // namespace lumivora::ui
