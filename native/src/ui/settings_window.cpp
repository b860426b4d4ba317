#include "settings_window.hpp"

#include "../core/settings.hpp"
#include "window_opening.hpp"

#include <cstdio>

namespace lumivora::ui {

shell::WindowSettings settings_window_settings()
{
    shell::WindowSettings window;
    window.label = settings_label;
    window.page = "screens/settings.html";
    window.title = "Settings";
    window.width = 600;
    window.height = 500;
    window.resizable = false;
    window.decorations = false;
    window.transparent = false;
    window.centered = true;
    return window;
}

void open_settings_window(const shell::AppHandle& app)
{
    std::printf("Opening settings window...\n");
    // The page saves without reading first; reading leaves the folder and a
    // default file in place, so its first Save on a fresh profile succeeds.
    (void)core::load_user_settings();
    // A window that cannot open is dropped: the program runs on without it.
    (void)open_or_focus(app, settings_window_settings());
}

} // namespace lumivora::ui
