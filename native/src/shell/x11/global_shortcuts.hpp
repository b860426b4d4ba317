#pragma once
// System-wide shortcuts as passive key grabs on the X root window.

#include "../app.hpp"

#include <gdk/gdk.h>
#include <vector>

namespace shell::gtk {

class GlobalShortcuts {
public:
    // UI thread only; marks this process as the display's running instance.
    GlobalShortcuts();
    // UI thread only: lets go of every key and of the event filter.
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // UI thread only. Fails when the combination is unknown or already
    // grabbed by another client.
    Status add(const std::string& accelerator, ShortcutHandler handler);
    bool has(const std::string& accelerator) const;
    Status remove(const std::string& accelerator);

private:
    struct Binding {
        std::string accelerator;
        unsigned keycode;
        unsigned modifiers;
        ShortcutHandler handler;
        // Auto-repeat of a held combination: one press, one call.
        bool held = false;
        unsigned long last_press = 0;
        unsigned long last_release = 0;
    };
    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
    bool m_filtering = false;
    // Longest gap between a press and the key's first repeat, in ms.
    unsigned long m_repeat_gap = 0;
    std::vector<Binding> m_bindings;
};

} // namespace shell::gtk
