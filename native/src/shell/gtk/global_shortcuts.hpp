#pragma once
// System-wide shortcuts as passive key grabs on the X root window.

#include "../app.hpp"

#include <gdk/gdk.h>
#include <vector>

namespace shell::gtk {

class GlobalShortcuts {
public:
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
    };
    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
    bool m_filtering = false;
    std::vector<Binding> m_bindings;
};

} // namespace shell::gtk
