#pragma once
// The two system-wide shortcuts.

#include "shell/app.hpp"

namespace lumivora::ui {

// Registers Ctrl+Alt+X (force-close the overlay), then Ctrl+Shift+P
// (capture). A refused registration ends the program.
void register_shortcuts(const shell::AppHandle& app);

} // namespace lumivora::ui
