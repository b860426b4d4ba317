#include "history_window.hpp"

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
    std::printf("Opening recent captures...\n");
    if (!app->get_window(history_label)) {
        auto built = app->build_window(history_window_settings());
        if (built)
            return;
        // Another opening may have won the label in between: focus its window.
        if (!app->get_window(history_label)) {
            std::printf("The recent captures window cannot open: %s\n", built.error().c_str());
            return;
        }
    }
    if (auto window = app->get_window(history_label)) {
        if (auto focused = window->focus(); !focused)
            std::printf("The recent captures window cannot take the focus: %s\n", focused.error().c_str());
    }
}

} // namespace lumivora::ui
