#include "welcome_page.hpp"

#include "../fatal.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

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
    // A 1366 × 768 screen has no room for 800 rows: the page scrolls instead
    // of running off the bottom.
    window.fit_work_area = true;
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

constexpr std::chrono::milliseconds overlay_poll {100};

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
    // Withdrawn for a capture it asked for: back on screen first.
    if (auto window = app->get_window(welcome_label); window && window->is_visible().ok() && !*window->is_visible())
        (void)window->show();
    focus_existing(app);
}

shell::Status offer_started_again(const shell::AppHandle& app)
{
    std::weak_ptr<shell::App> weak = app;
    return app->offer_question(started_again_question, [weak] {
        auto handle = weak.lock();
        if (!handle || handle->tray_shown())
            return false;
        std::printf("Started again: opening the dashboard\n");
        open_welcome_window(handle);
        return true;
    });
}

void capture_from_dashboard(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& dashboard,
                            OverlayMode mode)
{
    if (!dashboard) {
        create_overlay(app, mode);
        return;
    }
    if (auto withdrawn = dashboard->withdraw(); !withdrawn)
        std::printf("The dashboard stays on screen for the capture: %s\n", withdrawn.error().c_str());
    create_overlay(app, mode);
    // Back once the capture is over (saved, cancelled, or it never opened);
    // an overlay opened again meanwhile is waited for too.
    while (app->get_window(overlay_label))
        std::this_thread::sleep_for(overlay_poll);
    if (app->get_window(welcome_label) && dashboard->show())
        (void)dashboard->focus();
}

} // namespace lumivora::ui
