#pragma once
// The tray icon on both kinds of Linux tray hosts: a StatusNotifierItem over
// D-Bus while a watcher runs (KDE, most panels, GNOME with its AppIndicator
// extension), an XEmbed icon while none does. Watchers that come and go
// during the run are followed.

#include "../builder.hpp"
#include "../tray.hpp"

#include <memory>

namespace shell::gtk {

class GtkApp;

class Tray {
public:
    virtual ~Tray() = default;
    // Whether a host shows the icon now: a watcher took the item, or a
    // system tray embedded the XEmbed icon. UI thread only.
    virtual bool shown() const = 0;
};

// Creates the icon; events reach the handler on the UI thread.
std::unique_ptr<Tray> create_tray(GtkApp& app, const TrayDescription& description, TrayEventHandler handler);

} // namespace shell::gtk
