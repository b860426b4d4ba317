/*
 * Offers the application's named handlers as D-Bus methods on the session bus and, from another
 * process, calls them there. Adding a handler checks its name, connects and takes the bus name,
 * stores the handler in one of two maps and publishes the object anew, since its interface is
 * built from those maps. Incoming calls look up the same maps: questions are answered with their
 * handler's result, actions are acknowledged first and run later from the UI loop. The free
 * functions at the end are the calling side, which derives object path and interface from the bus
 * name by the same rule.
 */
#include "session_actions.hpp"

#include "../instance.hpp"
#include "gerror_text.hpp"
#include "ui_thread.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace shell::gtk {

namespace {

// "com.lumivora.app" is served at "/com/lumivora/app".
std::string object_path_of(const std::string& bus_name)
{
    std::string path = "/" + bus_name;
    std::replace(path.begin(), path.end(), '.', '/');
    return path;
}

// Whether the name has an owner; false when that cannot be known.
bool has_owner(GDBusConnection* bus, const std::string& bus_name)
{
    // Waits up to 5 seconds for the bus itself, which answers without the named program taking
    // part.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        return false;
    // "(b)" writes a gboolean, which is an int; a C++ bool here would be overwritten past its end.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    return owned;
}

// Answers of org.freedesktop.DBus.RequestName.
constexpr guint32 became_owner = 1;
constexpr guint32 already_owner = 4;

} // namespace

// The path is built from the member, not the parameter, which the move has already emptied. This
// relies on m_bus_name being declared before m_path.
SessionActions::SessionActions(std::string bus_name)
    : m_bus_name(std::move(bus_name)), m_path(object_path_of(m_bus_name))
{}

SessionActions::~SessionActions()
{
    // The registration holds a bare pointer to this object, so it must end before the maps do, or
    // a later call would reach freed memory.
    if (m_bus && m_registration)
        g_dbus_connection_unregister_object(m_bus.get(), m_registration);
}

Status SessionActions::connect()
{
    if (m_bus)
        return {};
    GError* error = nullptr;
    m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!m_bus)
        return fail("no session bus: " + take_error(error, "cannot connect"));
    // Asked for synchronously, so that a name held by another program is
    // known before start-up goes on; no queueing behind the other owner.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", m_bus_name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply)
        return fail("cannot take the name " + m_bus_name + ": " + take_error(error, "no answer"));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    // With no queueing, a name held by another connection gives 3, which is refused here. 4 means
    // that this connection already holds the name, which is as good as 1.
    if (answer != became_owner && answer != already_owner)
        return fail(m_bus_name + " is already taken on the session bus (is Lumivora already running?)");
    m_named = true;
    return {};
}

Status SessionActions::publish()
{
    // The interface lists every action added so far; it is published again
    // whenever one is added.
    std::string xml = "<node><interface name='" + m_bus_name + "'>";
    // Names go into the XML unescaped: check_new has let through only D-Bus member names, which
    // hold letters, digits and underscores. "Capture" becomes <method name='Capture'/>, without
    // arguments, to match the empty reply in on_call.
    for (const auto& [name, handler] : m_actions)
        xml += "<method name='" + name + "'/>";
    for (const auto& [name, handler] : m_questions)
        xml += "<method name='" + name + "'><arg name='answer' type='b' direction='out'/></method>";
    // What a capture did, for scripts to wait on.
    xml += "<signal name='OverlayShown'/>"
           "<signal name='FileSaved'><arg name='path' type='s'/></signal>"
           "<signal name='LinkShared'><arg name='link' type='s'/></signal>"
           "<signal name='CaptureFailed'><arg name='reason' type='s'/></signal>"
           "<signal name='OverlayClosed'><arg name='how' type='s'/></signal>";
    xml += "</interface></node>";
    GError* error = nullptr;
    // Parsed before the old registration is dropped, so that a description that fails to parse
    // leaves the object already on offer untouched.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node)
        return fail("cannot describe the session actions: " + take_error(error, "invalid"));
    // The same interface cannot be registered twice at one path, so the old registration goes
    // first.
    if (m_registration)
        g_dbus_connection_unregister_object(m_bus.get(), m_registration);
    m_node.reset(node);
    // Only method calls have a handler: the interface describes no properties to get or set.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    m_registration = g_dbus_connection_register_object(m_bus.get(), m_path.c_str(), m_node->interfaces[0], &vtable,
                                                       this, nullptr, &error);
    if (!m_registration)
        return fail("cannot offer the session actions: " + take_error(error, "refused"));
    return {};
}

Status SessionActions::check_new(const std::string& action) const
{
    if (!g_dbus_is_member_name(action.c_str()))
        return fail("`" + action + "` cannot name a session action");
    // Both maps share one set of names, because on_call looks among the questions first and would
    // never reach an action of the same name.
    if (m_actions.count(action) || m_questions.count(action))
        return fail("HotKey already registered: " + action);
    return {};
}

Status SessionActions::add_question(const std::string& action, std::function<bool()> handler)
{
    if (auto fresh = check_new(action); !fresh)
        return fresh;
    auto connected = connect();
    if (!connected)
        return connected;
    // Stored before publishing, since publish reads the maps; taken out again on failure, so that
    // the name can be added later.
    m_questions.emplace(action, std::move(handler));
    auto published = publish();
    if (!published)
        m_questions.erase(action);
    return published;
}

Status SessionActions::add(const std::string& action, ShortcutHandler handler)
{
    if (auto fresh = check_new(action); !fresh)
        return fresh;
    auto connected = connect();
    if (!connected)
        return connected;
    m_actions.emplace(action, std::move(handler));
    auto published = publish();
    if (!published)
        m_actions.erase(action);
    return published;
}

void SessionActions::announce(const CaptureEvent& event)
{
    if (!m_bus || !m_named)
        return;
    // D-Bus strings are UTF-8; a path of other bytes is sent as GLib shows
    // file names, rather than not at all.
    std::string detail = event.detail;
    // The size is passed, so the whole string is checked: a Latin-1 "é", the lone byte 0xE9, fails
    // and is replaced.
    if (!g_utf8_validate(detail.data(), static_cast<gssize>(detail.size()), nullptr)) {
        g_autofree gchar* shown = g_filename_display_name(detail.c_str());
        detail = shown;
    }
    // Must agree with the signals described in publish: OverlayShown has no argument, the others
    // one string. The new variant is floating, and the emit call takes it over.
    GVariant* arguments
        = event.kind == CaptureEvent::Kind::overlay_shown ? nullptr : g_variant_new("(s)", detail.c_str());
    const std::string member(signal_name(event.kind));
    GError* error = nullptr;
    // No destination is given, so the signal is broadcast. A failure is only printed and does not
    // reach the caller.
    if (!g_dbus_connection_emit_signal(m_bus.get(), nullptr, m_path.c_str(), m_bus_name.c_str(), member.c_str(),
                                       arguments, &error))
        std::fprintf(stderr, "The %s signal was not sent: %s\n", member.c_str(), take_error(error, "refused").c_str());
}

void SessionActions::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                             GDBusMethodInvocation* invocation, gpointer self)
{
    auto* actions = static_cast<SessionActions*>(self);
    // Registered on the UI thread, so called on it: the answer is the
    // handler's own.
    if (auto question = actions->m_questions.find(method); question != actions->m_questions.end()) {
        // The caller stays blocked while this runs; ask_running_instance_question gives up after
        // 10 seconds.
        const gboolean answer = question->second() ? TRUE : FALSE;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answer));
        return;
    }
    auto found = actions->m_actions.find(method);
    if (found == actions->m_actions.end()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such action");
        return;
    }
    // Answered at once; the action runs from the loop, as a key would.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    post_to_ui(found->second);
}

} // namespace shell::gtk

namespace shell {

// Gives not_running when the name has no owner, done when the call was answered, and an error
// otherwise. Since on_call replies before the action runs, done means accepted, not finished. The
// two waits add up to as much as 5 + 10 = 15 seconds once connected.
Result<InstanceAnswer> ask_running_instance(const std::string& bus_name, const std::string& action)
{
    GError* error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return fail("no session bus: " + gtk::take_error(error, "cannot connect"));
    Result<InstanceAnswer> answer = InstanceAnswer::not_running;
    // Never started by the bus: an instance only counts while it runs.
    if (gtk::has_owner(bus, bus_name)) {
        // The owner may leave between the check and this call; the flag then keeps the bus from
        // starting the program, and the call ends as an error.
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, bus_name.c_str(), gtk::object_path_of(bus_name).c_str(), bus_name.c_str(), action.c_str(), nullptr,
            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
        if (reply) {
            answer = InstanceAnswer::done;
        } else {
            answer = fail(gtk::take_error(error, "no answer"));
        }
    }
    return answer;
}

Result<std::optional<bool>> ask_running_instance_question(const std::string& bus_name, const std::string& question)
{
    GError* error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return fail("no session bus: " + gtk::take_error(error, "cannot connect"));
    // An empty optional means that no instance runs, which keeps it apart from an instance that
    // answers false.
    Result<std::optional<bool>> answer = std::optional<bool>();
    if (gtk::has_owner(bus, bus_name)) {
        // The expected type makes a reply of another shape an error, so the unpacking below can
        // count on one boolean.
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, bus_name.c_str(), gtk::object_path_of(bus_name).c_str(), bus_name.c_str(), question.c_str(), nullptr,
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
        if (reply) {
            gboolean yes = FALSE;
            g_variant_get(reply, "(b)", &yes);
            answer = std::optional<bool>(yes != FALSE);
        } else {
            answer = fail(gtk::take_error(error, "no answer"));
        }
    }
    return answer;
}

bool instance_running(const std::string& bus_name)
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A bus that cannot be reached counts as no running instance.
    return bus && gtk::has_owner(bus, bus_name);
}

} // namespace shell
