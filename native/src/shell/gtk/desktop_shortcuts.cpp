/*
 * Binds global shortcuts through the desktop's own settings, for GNOME and for KDE Plasma. On
 * GNOME it writes a custom shortcut into GSettings that starts this program with an option, and a
 * marker file records that an action was dealt with, so a shortcut the user removes does not come
 * back. On Plasma, KdeShortcuts registers the key with kglobalaccel over D-Bus, and a press
 * returns as a signal that queues the handler stored for that action. Both begin from the same
 * parsed accelerator, which each side turns into its desktop's notation.
 */
#include "desktop_shortcuts.hpp"

#include "../accelerator.hpp"
#include "../known_folders.hpp"
#include "gerror_text.hpp"
#include "lumivora/files.hpp"
#include "ui_thread.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace shell::gtk {

namespace {

constexpr const char* media_keys = "org.gnome.settings-daemon.plugins.media-keys";
// A relocatable schema: it has no path of its own, so each custom shortcut is opened with
// g_settings_new_with_path.
constexpr const char* custom_binding = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* custom_folder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// Where GNOME keeps the keys of its shell, window manager and media keys:
// an accelerator bound in any of them is not free.
constexpr std::array<const char*, 5> bound_key_schemas
    = {media_keys, "org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings", "org.gnome.mutter.keybindings",
       "org.gnome.mutter.wayland.keybindings"};

// Gives an empty holder when the schema is not installed. Look here before calling g_settings_new,
// which ends the program on an unknown schema.
GSettingsSchemaRef find_schema(const char* id)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return GSettingsSchemaRef(source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr);
}

// Accelerators are compared in this parsed form because one combination can be written in several
// ways: "<Shift><Control>a" and "<Control><Shift>A" give equal values. The default value stands
// for no key.
struct Keys {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    bool operator==(const Keys&) const = default;
};

Keys parse_gnome(const char* text)
{
    Keys keys;
    // Text that is no accelerator, such as an empty string, sets both fields to zero and so equals
    // Keys {}.
    gtk_accelerator_parse(text, &keys.key, &keys.modifiers);
    keys.key = gdk_keyval_to_lower(keys.key);
    return keys;
}

// Every accelerator GNOME has bound, in its schemas and custom shortcuts,
// but for the custom shortcut at `except` (our own, when it moves).
std::vector<Keys> bound_keys(const std::string& except = {})
{
    std::vector<Keys> bound;
    // Settings hold either one accelerator or a list of them. Values of other types, such as
    // numbers, are passed over.
    auto collect = [&bound](GSettings* settings, const char* key) {
        g_autoptr(GVariant) value = g_settings_get_value(settings, key);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            bound.push_back(parse_gnome(g_variant_get_string(value, nullptr)));
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
            // The array is ours; the strings in it are the value's.
            g_autofree const gchar** texts = g_variant_get_strv(value, nullptr);
            for (const gchar** text = texts; *text; ++text)
                bound.push_back(parse_gnome(*text));
        }
    };
    for (const char* id : bound_key_schemas) {
        GSettingsSchemaRef schema = find_schema(id);
        if (!schema)
            continue;
        g_autoptr(GSettings) settings = g_settings_new(id);
        g_auto(GStrv) keys = g_settings_schema_list_keys(schema.get());
        for (gchar** key = keys; *key; ++key) {
            // This key lists the settings paths of custom shortcuts, not accelerators; the block
            // below follows those paths.
            if (std::string_view(*key) != "custom-keybindings")
                collect(settings, *key);
        }
    }
    // The media-keys schema is opened here without a look-up of its own; both callers of
    // bound_keys make sure of it first.
    if (find_schema(custom_binding)) {
        g_autoptr(GSettings) list = g_settings_new(media_keys);
        g_auto(GStrv) paths = g_settings_get_strv(list, "custom-keybindings");
        for (gchar** path = paths; *path; ++path) {
            if (except == *path)
                continue;
            g_autoptr(GSettings) custom = g_settings_new_with_path(custom_binding, *path);
            collect(custom, "binding");
        }
    }
    // Unset bindings all parse to the empty value. Left in, they would make a wanted accelerator
    // that does not parse look taken.
    bound.erase(std::remove(bound.begin(), bound.end(), Keys {}), bound.end());
    return bound;
}

bool marked(const std::filesystem::path& marker, const std::string& line)
{
    // Read at start: a name that holds no small regular file counts as
    // no marks (a FIFO would hang the start, /dev/zero fill the memory).
    auto content = lumivora::common::read_regular_file(marker, 64 * 1024);
    if (!content)
        return false;
    // A mark counts only as a whole line, so "gnome region" is not found in "gnome region-copy".
    std::istringstream in(*content);
    std::string seen;
    while (std::getline(in, seen)) {
        if (seen == line)
            return true;
    }
    return false;
}

Status mark(const std::filesystem::path& marker, const std::string& line)
{
    std::error_code error;
    // The error is not looked at here: if the folder cannot be made, opening the file fails and
    // the check after the flush reports it.
    std::filesystem::create_directories(marker.parent_path(), error);
    // A name that holds anything but a regular file (a FIFO would block
    // the append) makes way for a new file.
    auto kind = std::filesystem::symlink_status(marker, error);
    // symlink_status looks at the name itself, so a symbolic link is moved aside too, even one
    // that leads to a regular file. A missing file is left for the append to create.
    if (!error && kind.type() != std::filesystem::file_type::regular
        && kind.type() != std::filesystem::file_type::not_found)
        (void)lumivora::common::set_aside(marker);
    std::ofstream out(marker, std::ios::app);
    out << line << '\n';
    // The line may sit in the stream's buffer until now. Flushing before the check lets a full
    // disk show up as a failure, which the destructor would swallow.
    out.flush();
    if (!out)
        return fail("cannot write " + marker.string());
    return {};
}

// This program, as the desktop should start it: its own file.
// Qt's key codes, which kglobalaccel speaks.
Result<int> qt_key(const std::string& accelerator)
{
    // The result is a key code with modifier bits set above it. Ctrl, Shift and A give 0x41 |
    // 0x02000000 | 0x04000000 = 0x06000041.
    auto parsed = parse_accelerator(accelerator);
    if (!parsed)
        return fail(parsed.error());
    int code = 0;
    const std::string& key = parsed->key;
    // Letters and digits use the code of their upper-case character. A lone "F" is taken here as a
    // letter, while "F12" goes to the next branch and gives 0x01000030 + 12 - 1 = 0x0100003b.
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        code = std::toupper(static_cast<unsigned char>(key[0]));
    else if (key.size() >= 2 && key[0] == 'F' && std::all_of(key.begin() + 1, key.end(), ::isdigit))
        code = 0x01000030 + std::stoi(key.substr(1)) - 1;
    else if (key == "Escape")
        code = 0x01000000;
    else if (key == "Print")
        code = 0x01000009;
    else
        return fail("no Qt key for " + key);
    if (parsed->shift)
        code |= 0x02000000;
    if (parsed->ctrl)
        code |= 0x04000000;
    if (parsed->alt)
        code |= 0x08000000;
    if (parsed->super)
        code |= 0x10000000;
    return code;
}

} // namespace

Desktop current_desktop()
{
    // A colon-separated list, most specific first ("ubuntu:GNOME").
    std::string desktops = g_getenv("XDG_CURRENT_DESKTOP") ? g_getenv("XDG_CURRENT_DESKTOP") : "";
    std::string name;
    // With "ubuntu:GNOME" the first pass reads "ubuntu" up to position 6 and the second starts at
    // 7 and reads "GNOME". The first known name wins. An empty or unset variable gives one pass
    // with an empty name and ends as Desktop::other.
    for (std::size_t start = 0; start <= desktops.size();) {
        std::size_t end = desktops.find(':', start);
        name = desktops.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name == "GNOME")
            return Desktop::gnome;
        if (name == "KDE")
            return Desktop::kde;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return Desktop::other;
}

Result<std::string> gnome_accelerator(const std::string& accelerator)
{
    // Writes the modifiers in a fixed order, then the key: Ctrl, Shift and "A" become
    // "<Control><Shift>a". A text the parser rejects passes its error on.
    auto parsed = parse_accelerator(accelerator);
    if (!parsed)
        return fail(parsed.error());
    std::string text;
    if (parsed->ctrl)
        text += "<Control>";
    if (parsed->shift)
        text += "<Shift>";
    if (parsed->alt)
        text += "<Alt>";
    if (parsed->super)
        text += "<Super>";
    std::string key = parsed->key;
    // Only one-character keys are lowered. Names such as "Print" are case-sensitive key names in
    // GTK and must stay as they are.
    if (key.size() == 1)
        key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    return text + key;
}

namespace {

// Where our custom shortcut for the action lives in GNOME's settings.
std::string gnome_entry_path(const std::string& action)
{
    // The action "Region" gives a path ending in "custom-keybindings/lumivora-region/". GSettings
    // requires the closing slash. The path depends on nothing but the action, so later calls find
    // the same entry, and actions that differ only in case share one.
    std::string lower = action;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::string(custom_folder) + "lumivora-" + lower + "/";
}

// The command our custom shortcut for the action runs: this program, as it
// runs now, with the action's option.
std::string gnome_command(const std::string& option)
{
    // GNOME splits the command as a shell would, so a program path with a space has to be quoted.
    // The option is added as given.
    g_autofree gchar* quoted = g_shell_quote(program_path().c_str());
    return std::string(quoted) + " " + option;
}

// GNOME acts on a custom shortcut only while its path is in this list, so a missing path means
// that the shortcut was removed or never added.
bool listed(const std::string& path)
{
    g_autoptr(GSettings) list = g_settings_new(media_keys);
    g_auto(GStrv) paths = g_settings_get_strv(list, "custom-keybindings");
    bool found = false;
    for (gchar** at = paths; *at && !found; ++at)
        found = path == *at;
    return found;
}

// Our shortcut keeps the command of the program that added it; once that
// file moves (a build elsewhere, a package installed later) the key runs
// nothing. Points it at this program again; a shortcut the user removed
// stays removed. Returns the command when it changed.
std::optional<std::string> correct_gnome_command(const std::string& action, const std::string& option)
{
    const std::string path = gnome_entry_path(action);
    if (!listed(path))
        return std::nullopt;
    g_autoptr(GSettings) custom = g_settings_new_with_path(custom_binding, path.c_str());
    g_autofree gchar* current = g_settings_get_string(custom, "command");
    const std::string expected = gnome_command(option);
    const bool same = expected == current;
    // A failed write also returns nothing, so the caller reports a correction only when the
    // setting was accepted.
    if (same || !g_settings_set_string(custom, "command", expected.c_str()))
        return std::nullopt;
    // GSettings writes are asynchronous; this waits until they are carried out, so they are not
    // lost if the program ends soon after.
    g_settings_sync();
    return expected;
}

// Writes our custom shortcut for the action and lists it after the user's own.
Status write_gnome_entry(const std::string& action, const std::string& option, const std::string& wanted)
{
    const std::string path = gnome_entry_path(action);
    g_autoptr(GSettings) list = g_settings_new(media_keys);
    g_auto(GStrv) paths = g_settings_get_strv(list, "custom-keybindings");
    // Holds borrowed pointers into `paths` and `path`, so both must stay alive until the list is
    // written.
    std::vector<const gchar*> extended;
    bool present = false;
    for (gchar** at = paths; *at; ++at) {
        extended.push_back(*at);
        // When the path is already listed it is not added again, so the function serves for a new
        // shortcut and for a changed one.
        present = present || path == *at;
    }
    if (!present)
        extended.push_back(path.c_str());
    extended.push_back(nullptr);

    g_autoptr(GSettings) custom = g_settings_new_with_path(custom_binding, path.c_str());
    const std::string quoted_command = gnome_command(option);
    // The list is written last, and the chain stops at the first refusal. A new shortcut is thus
    // listed only once its name, command and binding are in place.
    bool written = g_settings_set_string(custom, "name", ("Lumivista " + option).c_str())
                   && g_settings_set_string(custom, "command", quoted_command.c_str())
                   && g_settings_set_string(custom, "binding", wanted.c_str())
                   // The user's own shortcuts stay; ours is added after them.
                   && g_settings_set_strv(list, "custom-keybindings", extended.data());
    g_settings_sync();
    if (!written)
        return fail("GNOME's keyboard settings cannot be changed");
    return {};
}

} // namespace

// Adds the shortcut at most once per action, as the marker file tells. The text returned is a
// message for the user, and an empty one means there is nothing to say. An error means the
// settings or the marker could not be used, or the accelerator is not valid.
Result<std::string> add_gnome_shortcut(const std::string& accelerator, const std::string& action,
                                       const std::string& option, const std::filesystem::path& marker)
{
    if (!find_schema(media_keys) || !find_schema(custom_binding))
        return fail("GNOME's keyboard settings are not installed");
    const std::string line = "gnome " + action;
    // An action already marked is not added again, whether the shortcut still exists, was removed
    // or was refused for a taken key. Only the command of one still listed is brought up to date.
    if (marked(marker, line)) {
        if (auto corrected = correct_gnome_command(action, option))
            return "The GNOME keyboard shortcut for " + option + " now runs `" + *corrected + "`.";
        return std::string();
    }
    auto wanted = gnome_accelerator(accelerator);
    if (!wanted)
        return fail(wanted.error());
    const std::string program = program_path().string();
    const std::string command = program + " " + option;
    // No path is left out here. If the marker file was lost while our shortcut is still listed
    // with this key, the key counts as taken.
    const auto keys = bound_keys();
    if (std::find(keys.begin(), keys.end(), parse_gnome(wanted->c_str())) != keys.end()) {
        // A taken key is marked as well, so the advice below is given once and not at every start.
        auto marked_now = mark(marker, line);
        if (!marked_now)
            return fail(marked_now.error());
        return accelerator + " is already bound in GNOME's keyboard settings: bind `" + command
               + "` to a free key there (Settings, Keyboard, Custom Shortcuts).";
    }

    if (auto written = write_gnome_entry(action, option, *wanted); !written)
        return fail(written.error());
    // Marked only after the settings were written, so a failed write is tried again on the next
    // call.
    auto marked_now = mark(marker, line);
    if (!marked_now)
        return fail(marked_now.error());
    return "Added the GNOME keyboard shortcut " + accelerator + " for `" + command
           + "`; remove it in Settings, Keyboard, Custom Shortcuts.";
}

// Sets the key the user chose, whatever the marker file says, and leaves that file alone. A
// shortcut that was removed is listed again by this call.
Status change_gnome_shortcut(const std::string& accelerator, const std::string& action, const std::string& option)
{
    if (!find_schema(media_keys) || !find_schema(custom_binding))
        return fail("GNOME's keyboard settings are not installed");
    auto wanted = gnome_accelerator(accelerator);
    if (!wanted)
        return fail(wanted.error());
    // Our own entry is left out of the search; otherwise choosing the key it already has would
    // fail as taken.
    const auto keys = bound_keys(gnome_entry_path(action));
    if (std::find(keys.begin(), keys.end(), parse_gnome(wanted->c_str())) != keys.end())
        return fail(accelerator + " is already bound in GNOME's keyboard settings");
    return write_gnome_entry(action, option, *wanted);
}

KdeShortcuts::KdeShortcuts(std::string component, std::string friendly_name)
    : m_component(std::move(component)), m_friendly(std::move(friendly_name))
{}

KdeShortcuts::~KdeShortcuts()
{
    // The signal callback holds a bare pointer to this object, so it must not stay subscribed
    // after the object is gone.
    if (m_bus && m_subscription)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
}

// Registers the action and its key with kglobalaccel and keeps the handler once a key was granted.
// The calls are synchronous, each waiting up to 5000 ms. `replace` decides whether the given key
// overrides one that Plasma has stored for the action.
Status KdeShortcuts::add(const std::string& accelerator, const std::string& action, ShortcutHandler handler,
                         bool replace)
{
    auto key = qt_key(accelerator);
    if (!key)
        return fail(key.error());
    GError* error = nullptr;
    // The connection and the subscription are made once, on the first add, and serve every later
    // action.
    if (!m_bus) {
        m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!m_bus)
            return fail("no session bus: " + take_error(error, "cannot connect"));
        // The component name is matched against the signal's first argument, so the bus passes on
        // just this component's presses, from whatever object path.
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus.get(), "org.kde.kglobalaccel", "org.kde.kglobalaccel.Component", "globalShortcutPressed", nullptr,
            m_component.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_pressed, this, nullptr);
    }
    // kglobalaccel names an action by four strings: component, action, and the display name of
    // each. The action's own name also serves as its display name.
    const gchar* id[] = {m_component.c_str(), action.c_str(), m_friendly.c_str(), action.c_str(), nullptr};
    auto call = [&](const char* method, GVariant* parameters, const GVariantType* answer) {
        // NO_AUTO_START keeps the bus from launching kglobalaccel where it is not running; the
        // call then fails and add reports it.
        return g_dbus_connection_call_sync(m_bus.get(), "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                           method, parameters, answer, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                                           &error);
    };
    // The action has to be registered before setShortcut can give it a key.
    g_autoptr(GVariant) registered = call("doRegister", g_variant_new("(^as)", id), nullptr);
    if (!registered)
        return fail("kglobalaccel: " + take_error(error, "no answer"));
    // SetPresent: the user's own choice of key, if any, wins over ours at
    // start; NoAutoloading: a key the user just chose here replaces it.
    const gint32 keys[] = {*key};
    const guint32 flags = replace ? 4u : 2u;
    g_autoptr(GVariant) set = call(
        "setShortcut",
        g_variant_new("(^as@aiu)", id, g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys, 1, sizeof(gint32)), flags),
        G_VARIANT_TYPE("(ai)"));
    if (!set)
        return fail("kglobalaccel: " + take_error(error, "no answer"));
    g_autoptr(GVariant) given = g_variant_get_child_value(set, 0);
    gsize count = 0;
    g_variant_get_fixed_array(given, &count, sizeof(gint32));
    // The reply holds the keys now in force. An empty list is a refusal, and the handler is not
    // stored. A different key counts as success, since it is the user's own choice.
    if (count == 0)
        return fail(accelerator + " is taken by another program in Plasma's shortcuts");
    // Adding an action again replaces its handler.
    m_handlers[action] = std::move(handler);
    return {};
}

void KdeShortcuts::on_pressed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer self)
{
    auto* shortcuts = static_cast<KdeShortcuts*>(self);
    // g_variant_get needs the exact types, so a signal of another shape is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssx)")))
        return;
    const gchar* component = nullptr;
    const gchar* action = nullptr;
    gint64 timestamp = 0;
    // Both strings are borrowed from `parameters` and are not freed here.
    g_variant_get(parameters, "(&s&sx)", &component, &action, &timestamp);
    if (shortcuts->m_component != component)
        return;
    // A press of an action without a handler is ignored. The others are queued for the UI thread,
    // so the handler does not run inside this signal callback.
    auto found = shortcuts->m_handlers.find(action);
    if (found != shortcuts->m_handlers.end())
        post_to_ui(found->second);
}

} // namespace shell::gtk
