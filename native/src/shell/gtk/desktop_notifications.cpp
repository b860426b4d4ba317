/*
 * Sends notifications over the session bus and opens a notification's target when it is clicked.
 * The first notify connects, subscribes to the service's signals and asks whether bodies are read
 * as markup. The Notify call is asynchronous: on_sent learns the id the service gave and files the
 * target under it, and on_signal later looks the target up by that id. An entry leaves the map
 * when its notification is clicked or closed.
 */
#include "desktop_notifications.hpp"

#include "gerror_text.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

namespace shell::gtk {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";

// The answer to one Notify call: the id under which its target is kept.
struct Sent {
    // Expires with the object that sent the notification, so an answer that comes later touches
    // nothing of it.
    std::weak_ptr<DesktopNotifications*> owner;
    std::string target;
};

} // namespace

// m_alive holds the sole strong reference to a pointer to this object. The weak copies given to
// pending calls expire when the object is destroyed.
DesktopNotifications::DesktopNotifications(std::string app_name, std::string icon,
                                           std::function<void(const std::string&)> open)
    : m_app_name(std::move(app_name)),
      m_icon(std::move(icon)),
      m_open(std::move(open)),
      m_alive(std::make_shared<DesktopNotifications*>(this))
{}

DesktopNotifications::~DesktopNotifications()
{
    // The subscription carries a bare pointer to this object, so it has to end here. Calls still
    // pending are not cancelled; on_sent copes with them.
    if (m_bus)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
}

Status DesktopNotifications::connect()
{
    // A bus that was reached is kept for good. After a failure m_bus stays null, so the next
    // notify tries again.
    if (m_bus)
        return {};
    GError* error = nullptr;
    m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!m_bus)
        return fail("no session bus for notifications: " + take_error(error, "cannot connect"));
    // Clicks and closes of every notification of ours; the id tells which.
    m_subscription = g_dbus_connection_signal_subscribe(m_bus.get(), service, service, nullptr, path, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // A service that reads markup in the body would take a link's & or a
    // file name's < as markup; its capabilities say whether to escape.
    g_autoptr(GVariant) capabilities
        = g_dbus_connection_call_sync(m_bus.get(), service, path, service, "GetCapabilities", nullptr,
                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // Without an answer within 2000 ms the flag stays false and bodies are sent unescaped; connect
    // still succeeds.
    if (capabilities) {
        g_autoptr(GVariantIter) names = nullptr;
        const gchar* name = nullptr;
        g_variant_get(capabilities, "(as)", &names);
        while (g_variant_iter_loop(names, "&s", &name))
            m_body_markup = m_body_markup || std::string_view(name) == "body-markup";
    }
    return {};
}

Status DesktopNotifications::notify(const Notification& notification)
{
    auto connected = connect();
    if (!connected)
        return connected;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // With no target the action list stays empty, and on_sent keeps no entry for the notification.
    if (!notification.open_on_click.empty()) {
        // "default" is the click on the notification itself.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(m_icon.c_str()));
    // D-Bus carries only UTF-8; a file name may not be.
    auto text = [](const std::string& value) {
        g_autofree gchar* valid = g_utf8_make_valid(value.c_str(), static_cast<gssize>(value.size()));
        return std::string(valid);
    };
    const std::string summary = text(notification.summary);
    std::string body = text(notification.body);
    // Escaping comes after the UTF-8 repair because the escaper expects valid text. The summary is
    // not escaped, since the service's markup applies to the body alone.
    if (m_body_markup) {
        g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        body = escaped;
    }
    // The heap object travels through the call's user data; on_sent takes it back and frees it.
    auto* sent = new Sent {m_alive, notification.open_on_click};
    // The 0 replaces no earlier notification, and the -1 leaves the display time to the service.
    // g_variant_new uses up both builders, so they need no clearing.
    g_dbus_connection_call(m_bus.get(), service, path, service, "Notify",
                           g_variant_new("(susssasa{sv}i)", m_app_name.c_str(), 0u, m_icon.c_str(), summary.c_str(),
                                         body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_sent, sent);
    return {};
}

void DesktopNotifications::on_sent(GObject* source, GAsyncResult* result, gpointer data)
{
    // Owning it from the first line frees it on every way out, the failed call included.
    std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
    GError* error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // Nobody waits for a notification; the reason goes to the log.
        std::fprintf(stderr, "The desktop did not show a notification: %s\n", take_error(error, "no answer").c_str());
        return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    auto owner = sent->owner.lock();
    // Targets are kept just for clickable notifications and while the owner still exists.
    if (owner && !sent->target.empty())
        (*owner)->m_targets[id] = std::move(sent->target);
}

void DesktopNotifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                     GVariant* parameters, gpointer self)
{
    auto* notifications = static_cast<DesktopNotifications*>(self);
    const std::string name = signal;
    // The type check comes first because g_variant_get requires the value to match its format
    // string.
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto found = notifications->m_targets.find(id);
        if (found != notifications->m_targets.end() && std::string(action) == "default") {
            // The target is copied and its entry erased before the callback runs, so a second
            // click signal with the same id opens nothing and no iterator is held across the call.
            std::string target = found->second;
            notifications->m_targets.erase(found);
            notifications->m_open(target);
        }
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // The signal covers other programs' notifications too; erasing an unknown id does nothing.
        notifications->m_targets.erase(id);
    }
}

} // namespace shell::gtk
