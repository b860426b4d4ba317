/*
 * Looks the window up by its label before building and again after a failed build, so that losing
 * the label to another opening leads to focus, not failure.
 */
#include "window_opening.hpp"

namespace lumivora::ui {

shell::Status open_or_focus(const shell::AppHandle& app, const shell::WindowSettings& settings)
{
    if (!app->get_window(settings.label)) {
        auto built = app->build_window(settings);
        if (built)
            return {};
        if (!app->get_window(settings.label))
            return shell::fail(built.error());
    }
    auto window = app->get_window(settings.label);
    if (!window)
        return shell::fail("the window closed as it was opened");
    return window->focus();
}

} // namespace lumivora::ui
