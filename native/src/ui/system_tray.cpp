#include "system_tray.hpp"

#include "../fatal.hpp"
#include "overlay.hpp"

namespace lumivora::ui {

void register_shortcuts(const shell::AppHandle& app)
{
    std::weak_ptr<shell::App> weak = app;
    auto force_close = app->register_shortcut("Ctrl+Alt+X", [weak] {
        if (auto handle = weak.lock())
            close_overlay_by_shortcut(handle);
    });
    if (!force_close)
        fatal(app, "Failed to register force close hotkey", force_close.error());

    auto capture = app->register_shortcut("Ctrl+Shift+P", [weak] {
        auto handle = weak.lock();
        if (!handle)
            return;
        if (auto store = handle->state<FrameStore>())
            create_overlay(handle, *store);
    });
    if (!capture)
        fatal(app, "Failed to register shortcut", capture.error());
}

} // namespace lumivora::ui
