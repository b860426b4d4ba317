#include "delayed_capture.hpp"

#include "overlay.hpp"

#include <cstdio>
#include <thread>

namespace lumivora::ui {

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
    // The overlay follows whether or not the countdown can be shown.
    if (auto built = app->build_window(countdown_window_settings()); !built)
        std::printf("The countdown cannot be shown: %s\n", built.error().c_str());
    app->spawn_after(capture_delay, [app] {
        // The countdown must not be in the picture: it is gone before the
        // desktop is frozen.
        if (auto window = app->get_window(countdown_label)) {
            (void)window->close();
            for (int waited = 0; app->get_window(countdown_label) && waited < 100; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        create_overlay(app);
    });
}

} // namespace lumivora::ui
