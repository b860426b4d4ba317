#pragma once
// The tray icon with its menu.

#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace lumivora::ui {

// The icon, its tooltip and its menu.
shell::TrayDescription build_system_tray();

// Called by the shell on the UI thread for every tray event.
void handle_tray_event(const shell::AppHandle& app, const shell::TrayEvent& event);

} // namespace lumivora::ui
