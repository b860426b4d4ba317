/*
 * Fills in the settings of the capture history window and passes them to the shared open-or-focus
 * helper.
 */
#include "history_window.hpp"

#include "window_opening.hpp"

#include <cstdio>

namespace lumivora::ui {

shell::WindowSettings history_window_settings()
{
    shell::WindowSettings window;
    window.label = history_label;
    window.page = "screens/history.html";
    window.title = "Recent Captures";
    window.width = 820;
    window.height = 600;
    window.resizable = true;
    window.decorations = false;
    window.transparent = false;
    window.centered = true;
    return window;
}

void open_history_window(const shell::AppHandle& app)
{
    // Printed before the attempt, so it also appears when opening then fails.
    std::printf("Opening recent captures...\n");
    // The settings are built on each call, even if a window is already open.
    if (auto opened = open_or_focus(app, history_window_settings()); !opened)
        std::printf("The recent captures window cannot open: %s\n", opened.error().c_str());
}

} // namespace lumivora::ui
