// Where windows go and what an overlay shows under its page: the still of
// the desktop (from the frozen screen or an image), over the whole desktop
// on X11 and over each output on Wayland (layer shell, or fullscreen where
// the compositor has none).

#include "app_parts.hpp"

#include "picker.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <gtk-layer-shell/gtk-layer-shell.h>

namespace shell::gtk {

// Where a window of ours lies on the desktop, in physical pixels, when the
// shell chose it: Wayland tells no client where its windows are.
const char* const output_origin_key = "lumivora-output-origin";
namespace {
// The windows over the other outputs, of an overlay's window on Wayland.
constexpr const char* companions_key = "lumivora-companions";

// The monitor a new centred window opens on: the one under the pointer, as
// GTK centres it there, else the primary one.
GdkMonitor* monitor_for_new_window(GtkWidget* window)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// A window no larger than its monitor's work area: a fixed 900 × 800 runs off
// a 1366 × 768 screen, its bottom out of reach.
void fit_work_area(GtkWidget* window, int& width, int& height)
{
    GdkMonitor* monitor = monitor_for_new_window(window);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0)
        width = std::min(width, area.width);
    if (area.height > 0)
        height = std::min(height, area.height);
}
} // namespace

// Above every window and panel, over its whole output, with the keyboard to
// itself for as long as it is open, where the compositor offers layer
// shell; elsewhere (GNOME) the window is made fullscreen on its monitor.
void make_overlay_layer(GtkWindow* window, const std::string& label)
{
    if (!gtk_layer_is_supported())
        return;
    gtk_layer_init_for_window(window);
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_namespace(window, label.c_str());
    for (auto edge :
         {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP, GTK_LAYER_SHELL_EDGE_BOTTOM})
        gtk_layer_set_anchor(window, edge, TRUE);
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
}

void leave_gnome_overview()
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    g_dbus_connection_call(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", g_variant_new_boolean(FALSE)),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr, nullptr);
}

// On Wayland a window over the desktop covers one output: the compositor
// places no client window across outputs. An overlay is therefore one window
// per output. The window of the entry, which holds the page, covers the
// output of the smallest scale (of those, the one at the desktop's top-left
// corner, else the first) and reports that output's place as its position;
// a companion window covers each other output and hands its gestures to the
// first (see picker_join), so that a selection may start on any output and
// cross to another. Each output's pixels lie at its logical place times its
// own scale: a selection on one output is exact at any scale, and one across
// outputs of one scale is exact too.
void GtkApp::place_on_output(WindowEntry& entry, const WindowSettings& settings)
{
    GdkDisplay* display = gtk_widget_get_display(entry.window);
    const int count = gdk_display_get_n_monitors(display);
    if (count == 0)
        return;
    auto scale_of = [display](int i) { return gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, i)); };
    int lead = 0;
    for (int i = 0; i < count; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        int scale = scale_of(i);
        bool at_corner = settings.position && area.x * scale == static_cast<int>(settings.position->x)
                         && area.y * scale == static_cast<int>(settings.position->y);
        if (scale < scale_of(lead) || (scale == scale_of(lead) && at_corner))
            lead = i;
    }
    const int lead_scale = scale_of(lead);
    GdkRectangle lead_area = cover_monitor(entry.window, lead, settings);
    Picker* lead_picker = picker_of(entry.window);
    if (!lead_picker)
        return;
    auto* companions = new std::vector<GtkWidget*>();
    g_object_set_data_full(G_OBJECT(entry.window), companions_key, companions,
                           [](gpointer p) { delete static_cast<std::vector<GtkWidget*>*>(p); });
    for (int i = 0; i < count; ++i) {
        if (i == lead)
            continue;
        GtkWidget* companion = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* gtk_window = GTK_WINDOW(companion);
        make_overlay_layer(gtk_window, settings.label);
        gtk_window_set_title(gtk_window, settings.title.c_str());
        gtk_window_set_decorated(gtk_window, FALSE);
        gtk_window_set_keep_above(gtk_window, settings.always_on_top);
        gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
        gtk_window_set_skip_pager_hint(gtk_window, TRUE);
        gtk_container_add(GTK_CONTAINER(companion), attach_picker(companion, settings, nullptr));
        GdkRectangle area = cover_monitor(companion, i, settings);
        // Offsets in the lead's pixels: between the two outputs' places in
        // the desktop's physical pixels, over the lead's scale.
        const int scale = scale_of(i);
        picker_join(lead_picker, picker_of(companion), (area.x * scale - lead_area.x * lead_scale) / lead_scale,
                    (area.y * scale - lead_area.y * lead_scale) / lead_scale, scale / lead_scale);
        companions->push_back(companion);
    }
    // The companions go with the overlay's window, however it is closed.
    g_signal_connect(entry.window, "destroy", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                         auto* list = static_cast<std::vector<GtkWidget*>*>(
                             g_object_get_data(G_OBJECT(window), companions_key));
                         for (GtkWidget* companion : list ? std::exchange(*list, {}) : std::vector<GtkWidget*> {})
                             gtk_widget_destroy(companion);
                     }),
                     nullptr);
    g_signal_connect(entry.window, "show", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                         auto* list = static_cast<std::vector<GtkWidget*>*>(
                             g_object_get_data(G_OBJECT(window), companions_key));
                         for (GtkWidget* companion : list ? *list : std::vector<GtkWidget*> {})
                             gtk_widget_show(companion);
                     }),
                     nullptr);
}

// Puts `window` over monitor `number` and shows that output's part of the
// backdrop; returns the monitor's area in logical pixels.
GdkRectangle GtkApp::cover_monitor(GtkWidget* window, int number, const WindowSettings& settings)
{
    GtkWindow* gtk_window = GTK_WINDOW(window);
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_monitor(display, number);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    PhysicalPosition origin {area.x * scale, area.y * scale};
    g_object_set_data_full(G_OBJECT(window), output_origin_key, new PhysicalPosition(origin),
                           [](gpointer p) { delete static_cast<PhysicalPosition*>(p); });
    gtk_widget_set_size_request(gtk_bin_get_child(GTK_BIN(window)), area.width, area.height);
    if (gtk_layer_is_layer_window(gtk_window))
        gtk_layer_set_monitor(gtk_window, monitor);
    else
        gtk_window_fullscreen_on_monitor(gtk_window, gdk_display_get_default_screen(display), number);
    int width = area.width * scale;
    int height = area.height * scale;
    Picker* picker = picker_of(window);
    if (picker && settings.backdrop) {
        int left = origin.x - static_cast<int>(settings.position ? settings.position->x : 0);
        int top = origin.y - static_cast<int>(settings.position ? settings.position->y : 0);
        picker_show_still(picker, still_from_image(*settings.backdrop, left, top, width, height), width, height);
    } else if (picker && settings.backdrop_from_frozen_screen) {
        // The source holds the frozen desktop itself (the portal's one
        // picture): this output's part of it, without asking the portal again.
        auto screens = m_screens->list_screens();
        for (const ScreenInfo& screen : screens ? *screens : std::vector<ScreenInfo> {}) {
            if (screen.x != origin.x || screen.y != origin.y)
                continue;
            if (auto shot = m_screens->capture(screen))
                picker_show_still(picker, still_from_image(*shot, 0, 0, width, height), width, height);
            break;
        }
    }
    return area;
}

void GtkApp::place_entry(WindowEntry& entry, const WindowSettings& settings)
{
    if (on_wayland() && settings.takes_input && settings.position) {
        place_on_output(entry, settings);
        return;
    }
    GtkWindow* gtk_window = GTK_WINDOW(entry.window);
    double unit = settings.physical_geometry ? desktop_scale() : 1.0;
    int width = static_cast<int>(settings.width / unit + 0.5);
    int height = static_cast<int>(settings.height / unit + 0.5);
    if (settings.fit_work_area)
        fit_work_area(entry.window, width, height);
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(entry.window));
    if (settings.resizable) {
        gtk_window_set_default_size(gtk_window, width, height);
    } else {
        // The window keeps its size; its edge, where it has one, is taken from the page.
        int edges = 2 * static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(entry.window)));
        gtk_widget_set_size_request(content, std::max(width - edges, 1), std::max(height - edges, 1));
    }

    if (settings.position) {
        gtk_window_set_gravity(gtk_window, GDK_GRAVITY_STATIC);
        gtk_window_move(gtk_window, static_cast<int>(std::floor(settings.position->x / unit)),
                        static_cast<int>(std::floor(settings.position->y / unit)));
    } else if (settings.centered) {
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    Picker* picker = picker_of(entry.window);
    if (picker && settings.backdrop_from_frozen_screen) {
        if (CairoSurface still = still_from_frozen_screen(entry.window, *m_screens, settings))
            picker_show_still(picker, std::move(still), static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
    } else if (picker && settings.backdrop) {
        int width = static_cast<int>(settings.backdrop->width);
        int height = static_cast<int>(settings.backdrop->height);
        picker_show_still(picker, still_from_image(*settings.backdrop, 0, 0, width, height), width, height);
    }
}

} // namespace shell::gtk
