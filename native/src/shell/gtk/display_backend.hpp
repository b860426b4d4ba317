#pragma once
// What the GTK files need to know of the display server, asked of one object
// that the session (session.cpp) chooses once: the X11 one on an X display,
// the Wayland one otherwise. Only the backends include the display server's
// own headers.

#include <gtk/gtk.h>

namespace shell::gtk {

class DisplayBackend {
public:
    virtual ~DisplayBackend() = default;

    // A window that takes the input was mapped: it is raised (where a client
    // may raise itself), and the answer says whether its keyboard and pointer
    // are to be grabbed too.
    virtual bool present_for_input(GtkWindow* window) const = 0;

    // Whether a window's pixels go straight onto the screen, so that a frame
    // may be drawn at once instead of on the next tick of the frame clock.
    virtual bool draws_on_screen() const = 0;
    // Keeps the display server from clearing a window to its background
    // colour before the window paints itself.
    virtual void drop_background(GdkWindow* window) const = 0;

    // The window manager's frame around a realized toplevel (the root
    // window's child above it), or 0 without one; and whether that frame has
    // left the screen (unmapped or destroyed), which happens after the window
    // itself is hidden, when the window manager gets to it.
    virtual unsigned long wm_frame_of(GtkWidget* window) const = 0;
    virtual bool wm_frame_gone(unsigned long frame) const = 0;
};

// session.cpp: the session's backend, chosen on the first call (after GTK
// has opened the display).
const DisplayBackend& display_backend();

// The two implementations (x11/x11_display.cpp, wayland/wayland_display.cpp).
const DisplayBackend& x11_display_backend();
const DisplayBackend& wayland_display_backend();

} // namespace shell::gtk
