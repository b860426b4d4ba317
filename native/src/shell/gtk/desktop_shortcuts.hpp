#pragma once
// Keys bound in the desktop's own settings, where a Wayland compositor lets
// no client grab a key: GNOME runs a command for a custom keyboard shortcut,
// Plasma's kglobalaccel tells a registered program when its key is pressed.

#include "../app.hpp"
#include "../glib_holders.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <string>

namespace shell::gtk {

// What the user's desktop is, from XDG_CURRENT_DESKTOP.
enum class Desktop { gnome, kde, other };
Desktop current_desktop();

// GNOME: adds `accelerator` ("Ctrl+Shift+P") as a custom keyboard shortcut
// that runs this program with `option`, appended to the user's own list,
// unless the accelerator is bound already or this was done once before
// (`marker`, a file that remembers it, so that a shortcut the user removed
// stays removed). Once added, our shortcut's command is pointed at this
// program again whenever it runs from elsewhere. Returns what was done, in a
// sentence for the user (empty when nothing changed).
Result<std::string> add_gnome_shortcut(const std::string& accelerator, const std::string& action,
                                       const std::string& option, const std::filesystem::path& marker);

// GNOME: moves (or puts back) our custom shortcut for the action to
// `accelerator`, the user's choice; fails when GNOME binds that key to
// something else.
Status change_gnome_shortcut(const std::string& accelerator, const std::string& action, const std::string& option);

// The GNOME form of an accelerator: "<Control><Shift>p".
Result<std::string> gnome_accelerator(const std::string& accelerator);

// Plasma: registers each action's key with kglobalaccel, which calls back
// when it is pressed, wherever the focus is.
class KdeShortcuts {
public:
    explicit KdeShortcuts(std::string component, std::string friendly_name);
    ~KdeShortcuts();
    KdeShortcuts(const KdeShortcuts&) = delete;
    KdeShortcuts& operator=(const KdeShortcuts&) = delete;

    // UI thread only. Fails when kglobalaccel is not on the session bus or
    // refuses the key (another program holds it). `replace`: the user chose
    // this key now, so it replaces what Plasma remembers for the action.
    Status add(const std::string& accelerator, const std::string& action, ShortcutHandler handler,
               bool replace = false);

private:
    static void on_pressed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self);
    std::string m_component;
    std::string m_friendly;
    GObjectRef<GDBusConnection> m_bus;
    guint m_subscription = 0;
    std::map<std::string, ShortcutHandler> m_handlers;
};

} // namespace shell::gtk
