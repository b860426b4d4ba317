#pragma once
// Desktop notifications through the freedesktop Notifications service on
// the session bus, which every desktop (GNOME Shell, Plasma, notification
// daemons of the others) serves. A click on a notification opens its target.

#include "../app.hpp"
#include "../glib_holders.hpp"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>

namespace shell::gtk {

class DesktopNotifications {
public:
    // `open` runs on the UI thread for a click on a notification with a target.
    DesktopNotifications(std::string app_name, std::string icon, std::function<void(const std::string&)> open);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // UI thread only. Sends the notification and returns; the service's
    // answer arrives later on the loop.
    Status notify(const Notification& notification);

private:
    Status connect();
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer self);
    static void on_sent(GObject* source, GAsyncResult* result, gpointer data);

    std::string m_app_name;
    std::string m_icon;
    std::function<void(const std::string&)> m_open;
    GObjectRef<GDBusConnection> m_bus;
    guint m_subscription = 0;
    bool m_body_markup = false;
    // Targets of the notifications shown, by the service's id.
    std::map<guint32, std::string> m_targets;
    // Lets a late answer of the service know this object is gone.
    std::shared_ptr<DesktopNotifications*> m_alive;
};

} // namespace shell::gtk
