#include "shortcuts.hpp"

#include "../fatal.hpp"
#include "overlay.hpp"

namespace lumivora::ui {

void register_shortcuts(const shell::AppHandle& app)
{
    std::weak_ptr<shell::App> weak = app;
    auto force_close = app->register_shortcut("Ctrl+Alt+X", "ForceClose", [weak] {
        if (auto handle = weak.lock())
            close_overlay_by_shortcut(handle);
    });
    if (!force_close)
        fatal(app, "Failed to register force close hotkey", force_close.error());

    auto capture = app->register_shortcut("Ctrl+Shift+P", "Capture", [weak] {
        if (auto handle = weak.lock())
            create_overlay(handle);
    });
    if (!capture)
        fatal(app, "Failed to register shortcut", capture.error());
}

} // namespace lumivora::ui
