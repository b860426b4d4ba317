#include "delayed_capture.hpp"

#include "overlay.hpp"

#include <algorithm>
#include <cstdio>

namespace lumivora::ui {

namespace {

constexpr std::chrono::milliseconds countdown_lead {250};

} // namespace

shell::WindowSettings countdown_window_settings()
{
    shell::WindowSettings window;
    window.label = countdown_label;
    window.page = "screens/countdown.html?seconds=" + std::to_string(capture_delay.count());
    window.title = "Capture in 3 s";
    window.width = 220;
    window.height = 120;
    window.resizable = false;
    window.decorations = false;
    window.always_on_top = true;
    window.skip_taskbar = true;
    // The user is still using the window they want to capture.
    window.focused = false;
    window.centered = true;
    return window;
}

void start_delayed_capture(const shell::AppHandle& app)
{
    if (app->get_window(countdown_label)) {
        std::printf("A delayed capture is already counting down\n");
        return;
    }
    std::printf("Capturing in %lld s\n", static_cast<long long>(capture_delay.count()));
    // The time counts from the click, not from when the countdown's page has
    // started, which may take a while on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + capture_delay;
    // The overlay follows whether or not the countdown can be shown.
    if (auto built = app->build_window(countdown_window_settings()); !built)
        std::printf("The countdown cannot be shown: %s\n", built.error().c_str());
    auto left = [deadline](std::chrono::milliseconds before) {
        auto until = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - before
                                                                           - std::chrono::steady_clock::now());
        return std::max(until, std::chrono::milliseconds(0));
    };
    // The countdown goes a little before the end, so that the windows it
    // covered have drawn themselves again when the desktop is frozen: it
    // must not be in the picture, nor the hole it leaves.
    app->spawn_after(left(countdown_lead), [app] {
        if (auto window = app->get_window(countdown_label)) {
            (void)window->hide();
            (void)window->close();
        }
    });
    app->spawn_after(left(std::chrono::milliseconds(0)), [app] { create_overlay(app); });
}

} // namespace lumivora::ui
