/*
 * Gathers the build settings, generated assets and fixed names into the one configuration object
 * that the shell reads. The object is built on the first call to app_config and shared, unchanged,
 * by later callers. The two helpers supply its larger parts: the calls listed for pages and the
 * single window described here.
 */
#include "app_config.hpp"

#include "build_settings.hpp"

namespace lumivora {

namespace {

// Groups the method names by the page module they belong to. The names are plain strings, so the
// compiler does not notice a misspelt one.
shell::PageApiSurface page_api_surface()
{
    return {{
        {"app", {"getVersion", "getName", "getShellVersion"}},
        {"window",
         {// queries
          "scaleFactor", "innerPosition", "outerPosition", "innerSize", "outerSize", "isFullscreen", "isMinimized",
          "isMaximized", "isFocused", "isDecorated", "isResizable", "isMaximizable", "isMinimizable", "isClosable",
          "isVisible", "title", "theme", "currentMonitor", "primaryMonitor", "availableMonitors",
          // changes
          "center", "requestUserAttention", "setResizable", "setMaximizable", "setMinimizable", "setClosable",
          "setTitle", "maximize", "unmaximize", "toggleMaximize", "minimize", "unminimize", "show", "hide", "close",
          "setDecorations", "setAlwaysOnTop", "setContentProtected", "setSize", "setMinSize", "setMaxSize",
          "setPosition", "setFullscreen", "setFocus", "setIcon", "setSkipTaskbar", "setCursorGrab", "setCursorVisible",
          "setCursorIcon", "setCursorPosition", "setIgnoreCursorEvents", "startDragging", "print"}},
        {"event", {"listen", "unlisten", "emit"}},
        {"shell", {"open"}},
        {"dialog", {"open", "save", "ask"}},
        {"notification", {"isPermissionGranted", "requestPermission"}},
        {"globalShortcut", {"register", "registerAll", "unregister", "unregisterAll", "isRegistered"}},
        {"clipboard", {"writeText", "readText"}},
    }};
}

shell::WindowSettings debug_window()
{
    shell::WindowSettings window;
    window.label = debug_window_label;
    window.page = "screens/debug/debug-view.html";
    window.title = "Lumivista";
    window.width = 800;
    window.height = 600;
    window.centered = true;
    window.resizable = true;
    window.decorations = true;
    // Configured as hidden, so it has to be shown explicitly before anyone sees it.
    window.visible = false;
    window.focused = true;
    return window;
}

} // namespace

const shell::AppConfig& app_config()
{
    // A function-local static is initialised once, even when several threads make the first call
    // together, and the returned reference stays valid until the program exits.
    static const shell::AppConfig config = [] {
        shell::AppConfig c;
        c.product_name = "Lumivora";
        c.display_name = "Lumivista";
        c.version = app_version;
        c.description = "Screenshot utility";
        c.identifier = app_identifier;
        c.windows = {debug_window()};
        c.assets = generated::asset_table;
        c.window_icon = generated::window_icon;
        c.tray_icon = generated::tray_icon;
        c.updater.active = build::updater_enabled;
        c.updater.dialog = false;
        c.updater.endpoints = {std::string(build::update_base) + "/api/updater"};
        c.updater.public_key = build::updater_public_key;
        c.page_api = page_api_surface();
        c.open_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
        // Pages get the built-in base addresses; a different base passed to upload_image at run
        // time does not change these.
        c.page_constants = {{"backendBase", build::backend_base}, {"accountServerBase", build::account_server_base}};
        return c;
    }();
    return config;
}

} // namespace lumivora
