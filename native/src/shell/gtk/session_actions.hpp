#pragma once
// Handlers that other programs of the session can run by name: D-Bus methods
// of the application's well-known name on the session bus. On Wayland, where
// no client may grab a key, the desktop's own keyboard settings bind a key to
// such a method, e.g. `gdbus call --session --dest com.lumivora.app
// --object-path /com/lumivora/app --method com.lumivora.app.Capture`.

#include "../app.hpp"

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

private:
    Status connect();
    Status publish();
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self);

    std::string m_bus_name;
    std::string m_path;
    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    guint m_registration = 0;
    Status check_new(const std::string& action) const;
    std::map<std::string, ShortcutHandler> m_actions;
    std::map<std::string, std::function<bool()>> m_questions;
};

} // namespace shell::gtk
