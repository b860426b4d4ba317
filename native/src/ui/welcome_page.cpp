#include "welcome_page.hpp"

#include "../fatal.hpp"

namespace lumivora::ui {

namespace {

shell::WindowSettings dashboard_window()
{
    shell::WindowSettings window;
    window.label = welcome_label;
    window.page = "welcome.html";
    window.title = "Welcome to Lumivista";
    window.width = 900;
    window.height = 800;
    window.resizable = false;
    window.decorations = false;
    window.centered = true;
    return window;
}

void focus_existing(const shell::AppHandle& app)
{
    auto window = app->get_window(welcome_label);
    if (!window)
        return;
    auto focused = window->focus();
    // A window closed between the look-up and the focus request leaves
    // nothing to focus; only a refusal for a window still there is fatal.
    if (!focused && app->get_window(welcome_label))
        fatal(app, "Failed to focus existing window", focused.error());
}

} // namespace

void open_welcome_window(const shell::AppHandle& app)
{
    if (!app->get_window(welcome_label)) {
        auto built = app->build_window(dashboard_window());
        if (built)
            return;
        // Another opening (the tray and the start-up task at once) won the
        // label: focus the window it built rather than ending the program.
        if (!app->get_window(welcome_label))
            fatal(app, "Failed to create welcome window", built.error());
    }
    focus_existing(app);
}

} // namespace lumivora::ui
