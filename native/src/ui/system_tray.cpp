/*
 * Describes the tray icon with its menu and turns clicks on it into actions. The menu and the
 * event handler are tied together only by the text ids: the handler compares the id of the clicked
 * item with the ones given in the description, and each match opens a window, starts a capture or
 * quits.
 */
#include "system_tray.hpp"

#include "../app_config.hpp"
#include "delayed_capture.hpp"
#include "history_window.hpp"
#include "overlay.hpp"
#include "settings_window.hpp"
#include "welcome_page.hpp"

#include <cstdio>

namespace lumivora::ui {

namespace {

// A left click opens the dashboard itself, or brings it forward: a smaller
// window would show the same page cut off mid-sentence.
void on_left_click(const shell::AppHandle& app)
{
    std::printf("System tray left-clicked\n");
    open_welcome_window(app);
}

void capture_from_tray(const shell::AppHandle& app)
{
    std::printf("Taking screenshot from tray menu\n");
    create_overlay(app);
}

} // namespace

shell::TrayDescription build_system_tray()
{
    shell::TrayDescription tray;
    tray.icon = app_config().tray_icon;
    tray.tooltip = "Lumivista - Take screenshots with Ctrl+Shift+P";
    // An id changed here must be changed in handle_tray_event too, or its item does nothing when
    // clicked. The entry marked true is the separator and needs no id.
    tray.menu = {
        {false, "take_screenshot", "📸 Take Screenshot"},
        {false, "capture_and_edit", "✏️ Capture and Edit"},
        {false, "delayed_capture", "⏱ Capture in 3 s"},
        {true, "", ""},
        {false, "recent_captures", "🕘 Recent Captures"},
        {false, "home", "📊 Dashboard"},
        {false, "settings", "⚙️ Settings"},
        {false, "quit", "🚪 Quit"},
    };
    return tray;
}

void handle_tray_event(const shell::AppHandle& app, const shell::TrayEvent& event)
{
    switch (event.kind) {
    case shell::TrayEventKind::LeftClick:
        on_left_click(app);
        return;
    case shell::TrayEventKind::MenuItemClick:
        // An id that matches none of these is ignored.
        if (event.menu_id == "take_screenshot")
            capture_from_tray(app);
        else if (event.menu_id == "capture_and_edit")
            create_overlay(app, OverlayMode::edit);
        else if (event.menu_id == "delayed_capture")
            start_delayed_capture(app);
        else if (event.menu_id == "recent_captures")
            open_history_window(app);
        else if (event.menu_id == "home")
            open_welcome_window(app);
        else if (event.menu_id == "settings")
            open_settings_window(app);
        else if (event.menu_id == "quit")
            app->exit(0);
        return;
    // Listed by name instead of under a default, so that a compiler can warn when a new kind of
    // event is left unhandled.
    case shell::TrayEventKind::RightClick:
    case shell::TrayEventKind::DoubleClick:
        return;
    }
}

} // namespace lumivora::ui
