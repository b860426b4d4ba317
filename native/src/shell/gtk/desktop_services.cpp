// The desktop's services as the application offers them: delayed tasks,
// shortcuts, notifications, the start at login, opening links and folders,
// the clipboard and the data folder.

#include "app_parts.hpp"

#include "../autostart.hpp"
#include "../known_folders.hpp"
#include "../open_scope.hpp"
#include "gerror_text.hpp"
#include "graphics_environment.hpp"
#include "ui_thread.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>

namespace shell::gtk {

void GtkApp::spawn_after(std::chrono::milliseconds delay, Task task)
{
    // A timer of the main loop: nothing waits on a thread meanwhile, and a
    // timer still pending when the loop ends simply never fires.
    std::weak_ptr<GtkApp> weak = weak_from_this();
    post_to_ui([weak, delay, task = std::move(task)]() mutable {
        auto* pending = new std::pair<std::weak_ptr<GtkApp>, Task>(std::move(weak), std::move(task));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
                auto* entry = static_cast<std::pair<std::weak_ptr<GtkApp>, Task>*>(data);
                if (auto app = entry->first.lock())
                    app->spawn(std::move(entry->second));
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<GtkApp>, Task>*>(data); });
    });
}

Shortcuts& GtkApp::shortcuts()
{
    if (!m_shortcuts) {
        if (on_wayland()) {
            std::weak_ptr<GtkApp> weak = weak_from_this();
            m_shortcuts = make_desktop_shortcuts(m_config, [weak]() -> Result<std::filesystem::path> {
                auto app = weak.lock();
                if (!app)
                    return fail("the application has ended");
                return app->app_data_dir();
            });
        } else {
            m_shortcuts = make_key_grab_shortcuts(m_config);
        }
    }
    return *m_shortcuts;
}

Status GtkApp::register_shortcut(const std::string& accelerator, const std::string& action, ShortcutHandler handler)
{
    return run_on_ui([&]() -> Status { return shortcuts().bind(accelerator, action, std::move(handler)); });
}

Status GtkApp::register_shortcut_or_offer(const std::string& accelerator, const std::string& action,
                                          ShortcutHandler handler)
{
    return run_on_ui([&]() -> Status {
        if (on_wayland())
            return shortcuts().offer(action, std::move(handler));
        return shortcuts().bind(accelerator, action, std::move(handler));
    });
}

Status GtkApp::offer_question(const std::string& action, std::function<bool()> handler)
{
    return run_on_ui([&]() -> Status { return shortcuts().offer_question(action, std::move(handler)); });
}

void GtkApp::announce(const CaptureEvent& event)
{
    // Queued even on the UI thread, so that events told from any thread
    // leave in the order they were told.
    std::weak_ptr<GtkApp> weak = weak_from_this();
    post_to_ui([weak, event] {
        if (auto app = weak.lock())
            app->shortcuts().announce(event);
    });
}

bool GtkApp::tray_shown()
{
    return run_on_ui([&] { return m_tray && m_tray->shown(); });
}

Status GtkApp::notify(const Notification& notification)
{
    return run_on_ui([&]() -> Status {
        if (!m_notifications) {
            std::weak_ptr<GtkApp> weak = weak_from_this();
            m_notifications = std::make_unique<DesktopNotifications>(
                m_config.product_name, m_config.identifier, [weak](const std::string& target) {
                    auto app = weak.lock();
                    if (!app)
                        return;
                    if (auto opened = app->open(target); !opened)
                        std::fprintf(stderr, "Cannot open %s: %s\n", target.c_str(), opened.error().c_str());
                });
        }
        return m_notifications->notify(notification);
    });
}

Status GtkApp::set_launch_at_login(bool enabled)
{
    AutostartEntry entry {m_config.identifier,
                          m_config.display_name.empty() ? m_config.product_name : m_config.display_name,
                          m_config.description, program_path()};
    return set_autostart(entry, enabled);
}

Status GtkApp::open(const std::string& target)
{
    if (auto allowed = open_scope_check(m_config.open_scope, target); !allowed)
        return allowed;
    return run_on_ui([&]() -> Status {
        GError* error = nullptr;
        g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
        restore_for_children(context);
        gboolean launched = g_app_info_launch_default_for_uri(target.c_str(), context, &error);
        if (!launched)
            return fail(take_error(error, "no handler"));
        return {};
    });
}

Status GtkApp::open_folder(const std::filesystem::path& folder)
{
    // The desktop's default handler for folders, through GIO's launcher. Only
    // the launcher is waited for: its output goes nowhere rather than into
    // pipes that the file manager it starts would inherit and keep open.
    const char* argv[] = {"gio", "open", folder.c_str(), nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL
                             | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    g_auto(GStrv) environment = environment_for_children();
    gboolean spawned
        = g_spawn_async(nullptr, const_cast<gchar**>(argv), environment, flags, nullptr, nullptr, &pid, &error);
    if (!spawned)
        return fail(take_error(error, "cannot start the file manager"));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    g_spawn_close_pid(pid);
    // The launcher ends in failure when no application handles folders: then
    // nothing was opened, and the user is told so rather than left waiting.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("no file manager could be started (no application opens folders here)");
    return {};
}

Status GtkApp::open_file(const std::filesystem::path& file)
{
    return run_on_ui([&]() -> Status {
        g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
        g_autofree gchar* uri = g_file_get_uri(location);
        GError* error = nullptr;
        g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
        restore_for_children(context);
        gboolean launched = g_app_info_launch_default_for_uri(uri, context, &error);
        if (!launched)
            return fail(take_error(error, "no application opens this file"));
        return {};
    });
}

Status GtkApp::show_file(const std::filesystem::path& file)
{
    // The file managers' common interface selects the file in its folder;
    // without one on the session bus, the folder alone is opened.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
        g_autofree gchar* uri = g_file_get_uri(location);
        const gchar* uris[] = {uri, nullptr};
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply)
            return {};
    }
    std::printf("No file manager selects the file (%s); opening its folder\n",
                error ? error->message : "no session bus");
    return open_folder(file.parent_path());
}

Status GtkApp::write_clipboard_png(const std::vector<std::uint8_t>& png)
{
    return run_on_ui([&]() -> Status {
        GError* error = nullptr;
        g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", &error);
        if (!loader)
            return fail(take_error(error, "no PNG loader"));
        // A loader is closed once, whether or not the bytes were read.
        bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
        bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
        GdkPixbuf* picture = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (!picture)
            return fail(take_error(error, "the picture cannot be read"));
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_image(clipboard, picture);
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        gtk_clipboard_store(clipboard);
        return {};
    });
}

Status GtkApp::write_clipboard_text(const std::string& text)
{
    return run_on_ui([&]() -> Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // Hands the text to a clipboard manager, where one runs, so it
        // survives the program.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        gtk_clipboard_store(clipboard);
        return {};
    });
}

Result<std::string> GtkApp::read_clipboard_text()
{
    return run_on_ui([&]() -> Result<std::string> {
        g_autofree char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text)
            return std::string();
        return std::string(text);
    });
}

Result<std::filesystem::path> GtkApp::app_data_dir()
{
    auto base = data_dir();
    if (!base)
        return fail("no home folder is known");
    return *base / m_config.identifier;
}

} // namespace shell::gtk
