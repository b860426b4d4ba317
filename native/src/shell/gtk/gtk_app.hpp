#pragma once
// The GTK 3 + WebKitGTK implementation of the application handle.

#include "../app.hpp"
#include "../builder.hpp"
#include "../config.hpp"
#include "../invoke.hpp"
#include "../task_runtime.hpp"
#include "desktop_notifications.hpp"
#include "shortcut_backends.hpp"
#include "tray.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <string>

namespace shell::gtk {

class GtkApp;

// The edge of a window without the window manager's frame, in pixels.
inline constexpr guint window_edge_width = 1;

struct WindowEntry {
    GtkApp* app = nullptr;
    std::string label;
    // Tells this window from a later one under the same label.
    std::uint64_t serial = 0;
    GtkWidget* window = nullptr;
    // Made when the window is first shown (see GtkApp::start_page).
    WebKitWebView* view = nullptr;
    std::string page_uri;
    bool transparent = false;
    // Set while one of this window's page requests is being handled, so that a
    // close asked for from inside it is deferred until the handler returned.
    int dispatch_depth = 0;
    bool close_pending = false;
    bool takes_input = false;
    bool input_grabbed = false;
    guint grab_retry = 0;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(const AppConfig& config, InvokeHandler invoke_handler);

    // App
    std::shared_ptr<Window> get_window(std::string_view label) override;
    Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) override;
    void spawn(Task task) override;
    void spawn_after(std::chrono::milliseconds delay, Task task) override;
    ScreenSource& screens() override { return *m_screens; }
    Status register_shortcut(const std::string& accelerator, const std::string& action,
                             ShortcutHandler handler) override;
    Status register_shortcut_or_offer(const std::string& accelerator, const std::string& action,
                                      ShortcutHandler handler) override;
    Status offer_question(const std::string& action, std::function<bool()> handler) override;
    void announce(const CaptureEvent& event) override;
    bool tray_shown() override;
    Status open(const std::string& target) override;
    Status open_folder(const std::filesystem::path& folder) override;
    Status open_file(const std::filesystem::path& file) override;
    Status write_clipboard_png(const std::vector<std::uint8_t>& png) override;
    Status show_file(const std::filesystem::path& file) override;
    Status notify(const Notification& notification) override;
    Status set_launch_at_login(bool enabled) override;
    Status write_clipboard_text(const std::string& text) override;
    Result<std::string> read_clipboard_text() override;
    Result<std::filesystem::path> app_data_dir() override;
    const std::string& version() const override { return m_config.version; }
    Updater& updater() override { return *m_updater; }
    [[noreturn]] void exit(int status) override;

    // UI thread only.
    WindowEntry* find_entry(std::string_view label);
    Status close_entry(WindowEntry& entry);
    const AppConfig& config() const { return m_config; }
    const InvokeHandler& invoke_handler() const { return m_invoke; }
    const std::string& bridge_token() const { return m_token; }
    // Makes and loads the window's page, once.
    void start_page(WindowEntry& entry);
    // The engine's context, set up on first use.
    WebKitWebContext* page_context();
    // The window whose page is `serial`'s, if it still exists.
    WindowEntry* find_entry(std::string_view label, std::uint64_t serial);
    // Delivers a page event to every application window that listens for it.
    void broadcast_event(const std::string& name, const std::string& payload_json);
    // A reference by label; with a serial, to that one window only.
    std::shared_ptr<Window> window_ref(const std::string& label, std::uint64_t serial = 0);
    // The session's means of system-wide keys, made on first use.
    Shortcuts& shortcuts();
    void set_tray(std::unique_ptr<Tray> tray) { m_tray = std::move(tray); }
    // Logical pixels per physical pixel is 1 / this (GDK_SCALE on X11).
    int desktop_scale() const;

private:
    Result<std::shared_ptr<Window>> build_on_ui(const WindowSettings& settings);
    std::unique_ptr<WindowEntry> create_entry(const WindowSettings& settings);
    void place_entry(WindowEntry& entry, const WindowSettings& settings);
    void place_on_output(WindowEntry& entry, const WindowSettings& settings);
    GdkRectangle cover_monitor(GtkWidget* window, int number, const WindowSettings& settings);
    static void on_window_destroyed(GtkWidget* widget, gpointer self);
    bool has_pages() const;
    void end_engine_when_idle();
    static constexpr guint engine_idle_seconds = 3;
    guint m_engine_idle_check = 0;

    AppConfig m_config;
    InvokeHandler m_invoke;
    std::string m_token;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> m_windows;
    std::uint64_t m_next_serial = 0;
    bool m_context_ready = false;
    // Lives as long as the process: stuck tasks may still be running at exit.
    TaskRuntime* m_runtime;
    std::unique_ptr<ScreenSource> m_screens;
    std::unique_ptr<Shortcuts> m_shortcuts;
    std::unique_ptr<DesktopNotifications> m_notifications;
    std::unique_ptr<Updater> m_updater;
    std::unique_ptr<Tray> m_tray;
};

} // namespace shell::gtk

namespace shell::gtk {

// Window helpers shared by the window references and the page interface.
Status begin_move_drag(GtkWidget* window);
Result<PhysicalPosition> window_outer_position(GtkWidget* window);
Result<PhysicalSize> window_inner_size(GtkWidget* window);

} // namespace shell::gtk
