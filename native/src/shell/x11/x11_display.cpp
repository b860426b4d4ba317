// An X display as the GTK files see it: windows are drawn straight onto the
// screen, and a client may raise itself and grab the keyboard and pointer.

#include "../gtk/display_backend.hpp"

#include <lumivora/c_handle.hpp>

#include <gdk/gdkx.h>

namespace shell::gtk {

namespace {

class X11Display final : public DisplayBackend {
public:
    bool present_for_input(GtkWindow* window) const override
    {
        // The window manager's focus-stealing prevention compares this time
        // with the last input of the window that has the focus: the shortcut
        // that opened us is newer.
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
        return true;
    }

    bool draws_on_screen() const override { return true; }

    void drop_background(GdkWindow* window) const override
    {
        XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), None);
    }

    unsigned long wm_frame_of(GtkWidget* widget) const override
    {
        GdkWindow* gdk_window = gtk_widget_get_window(widget);
        if (!gdk_window)
            return 0;
        GdkDisplay* display = gdk_window_get_display(gdk_window);
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        const ::Window own = GDK_WINDOW_XID(gdk_window);
        ::Window window = own;
        gdk_x11_display_error_trap_push(display);
        // Up to the root's child: the frame, or the window itself without one.
        for (;;) {
            ::Window root = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned int count = 0;
            const bool listed = XQueryTree(xdisplay, window, &root, &parent, &children, &count);
            lumivora::common::c_handle<::Window, XFree> owned_children(children);
            if (!listed)
                break;
            if (parent == 0 || parent == root)
                break;
            window = parent;
        }
        gdk_x11_display_error_trap_pop_ignored(display);
        return window == own ? 0 : window;
    }

    bool wm_frame_gone(unsigned long frame) const override
    {
        GdkDisplay* display = gdk_display_get_default();
        if (!frame || !display)
            return true;
        XWindowAttributes attributes {};
        gdk_x11_display_error_trap_push(display);
        const int known = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), frame, &attributes);
        gdk_x11_display_error_trap_pop_ignored(display);
        // Destroyed (the window manager let the window go) counts as gone.
        return !known || attributes.map_state == IsUnmapped;
    }
};

} // namespace

const DisplayBackend& x11_display_backend()
{
    static const X11Display backend;
    return backend;
}

} // namespace shell::gtk
