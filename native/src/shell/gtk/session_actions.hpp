#pragma once
// Handlers that other programs of the session can run by name: D-Bus methods
// of the application's well-known name on the session bus. On Wayland, where
// no client may grab a key, the desktop's own keyboard settings bind a key to
// such a method, e.g. `gdbus call --session --dest com.lumivora.app
// --object-path /com/lumivora/app --method com.lumivora.app.Capture`. The same
// object sends what a capture did as signals (`shell/events.hpp`).

#include "../app.hpp"
#include "../events.hpp"
#include "../glib_holders.hpp"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>

namespace shell::gtk {

class SessionActions {
public:
    explicit SessionActions(std::string bus_name);
    ~SessionActions();
    SessionActions(const SessionActions&) = delete;
    SessionActions& operator=(const SessionActions&) = delete;

    // UI thread only. The first call connects to the session bus and takes
    // the name; it fails when there is no session bus or another program
    // holds the name (another instance, most likely).
    Status add(const std::string& action, ShortcutHandler handler);
    // A method that answers a boolean: the handler runs on the UI thread
    // while the caller waits for the answer.
    Status add_question(const std::string& action, std::function<bool()> handler);
    // UI thread only. Sends the event as a signal of the actions' object
    // once the name is this program's; nothing before that.
    void announce(const CaptureEvent& event);

private:
    Status connect();
    Status publish();
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self);

    std::string m_bus_name;
    std::string m_path;
    GObjectRef<GDBusConnection> m_bus;
    // Whether the well-known name is this program's: signals are sent only then.
    bool m_named = false;
    GDBusNodeInfoRef m_node;
    guint m_registration = 0;
    Status check_new(const std::string& action) const;
    std::map<std::string, ShortcutHandler> m_actions;
    std::map<std::string, std::function<bool()>> m_questions;
};

} // namespace shell::gtk
