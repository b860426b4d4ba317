// The keyboard and pointer of a window that takes the input (the overlay):
// focus, and a grab where the display server allows one, once it is mapped, given back when it goes.

#include "app_parts.hpp"

#include "display_backend.hpp"
#include "picker.hpp"

namespace shell::gtk {

namespace {

// The keyboard and pointer grab of a window that takes the input. Another
// program's grab (an open menu, say) may hold them for a moment, so a refused
// grab is tried again for a short while.
constexpr int grab_attempts = 50;
constexpr guint grab_retry_ms = 20;

bool try_grab(WindowEntry& entry)
{
    GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
    if (!gdk_window || !gtk_widget_get_mapped(entry.window))
        return true; // nothing to grab any more
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(entry.window));
    GdkGrabStatus status
        = gdk_seat_grab(seat, gdk_window, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
    entry.input_grabbed = status == GDK_GRAB_SUCCESS;
    return entry.input_grabbed;
}

void release_grab(WindowEntry& entry)
{
    if (entry.grab_retry) {
        g_source_remove(entry.grab_retry);
        entry.grab_retry = 0;
    }
    if (!entry.input_grabbed)
        return;
    entry.input_grabbed = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(entry.window)));
}

GtkWidget* focus_widget(WindowEntry& entry)
{
    if (Picker* picker = picker_of(entry.window))
        return picker_focus_widget(picker);
    return entry.view ? GTK_WIDGET(entry.view) : entry.window;
}

gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (!entry->takes_input)
        return FALSE;
    const bool grabs = display_backend().present_for_input(GTK_WINDOW(widget));
    gtk_widget_grab_focus(focus_widget(*entry));
    if (!grabs || try_grab(*entry) || entry->grab_retry)
        return FALSE;
    struct Retry {
        WindowEntry* entry;
        int left;
    };
    entry->grab_retry = g_timeout_add_full(
        G_PRIORITY_DEFAULT, grab_retry_ms,
        [](gpointer data) -> gboolean {
            auto* retry = static_cast<Retry*>(data);
            if (try_grab(*retry->entry) || --retry->left == 0) {
                retry->entry->grab_retry = 0;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        new Retry {entry, grab_attempts}, [](gpointer data) { delete static_cast<Retry*>(data); });
    return FALSE;
}

gboolean on_unmapped(GtkWidget*, GdkEvent*, gpointer data)
{
    release_grab(*static_cast<WindowEntry*>(data));
    return FALSE;
}

} // namespace

void watch_input(WindowEntry& entry)
{
    g_signal_connect(entry.window, "map-event", G_CALLBACK(on_mapped), &entry);
    g_signal_connect(entry.window, "unmap-event", G_CALLBACK(on_unmapped), &entry);
}

void release_input(WindowEntry& entry)
{
    release_grab(entry);
}

} // namespace shell::gtk
