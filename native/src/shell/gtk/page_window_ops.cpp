/*
 * Carries out a page's queries and changes on one window, through a table from operation name to a
 * handler that calls GTK, GDK or WebKit. The entry function finds the handler first and then the
 * window by its label, so handlers can rely on an existing entry, though not on a realized window
 * or a loaded page view. Arguments arrive as a JSON list of which only the first element is read.
 * Sizes and positions taken from the page are logical pixels, while several queries multiply by
 * the scale factor to report physical ones.
 */
#include "page_window_ops.hpp"

#include "../cairo_holders.hpp"
#include "../glib_holders.hpp"
#include "gerror_text.hpp"
#include "gtk_app.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

namespace shell::gtk {

namespace {

using nlohmann::json;
using Op = std::function<Result<json>(GtkApp&, WindowEntry&, const json& args)>;

// Has static lifetime because first() returns a reference to it.
const json null_json;
const json& first(const json& args)
{
    return args.empty() ? null_json : args[0];
}
// True only for a JSON true. A missing argument, null, 1 or "true" all count as false, so a setter
// called without an argument switches its property off.
bool flag(const json& args)
{
    return first(args).is_boolean() && first(args).get<bool>();
}
GtkWindow* gtk_window_of(WindowEntry& e)
{
    return GTK_WINDOW(e.window);
}
int scale_of(WindowEntry& e)
{
    return gtk_widget_get_scale_factor(e.window);
}

// The state lives in the GDK window, which exists only once the widget is realized; before that
// every state reads as false.
bool has_state(WindowEntry& e, GdkWindowState state)
{
    GdkWindow* w = gtk_widget_get_window(e.window);
    return w && (gdk_window_get_state(w) & state);
}

json position_json(int x, int y)
{
    return json {{"x", x}, {"y", y}};
}
json size_json(int w, int h)
{
    return json {{"width", w}, {"height", h}};
}

// GDK gives monitor geometry in logical pixels, so position and size are multiplied by the
// monitor's own scale: 1920 × 1080 at scale 2 is reported as 3840 × 2160. No monitor gives null,
// and one without a model name gets an empty name.
json monitor_json(GdkMonitor* monitor)
{
    if (!monitor)
        return nullptr;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return json {{"name", model ? model : ""},
                 {"position", position_json(area.x * scale, area.y * scale)},
                 {"size", size_json(area.width * scale, area.height * scale)},
                 {"scaleFactor", scale}};
}

// Logical width/height (or x/y) from an argument such as {width: 10, height: 20}.
bool read_pair(const json& value, const char* a, const char* b, int& first_out, int& second_out)
{
    // Both members must be present and be numbers; otherwise the outputs stay untouched and the
    // caller decides whether that is an error.
    if (!value.is_object() || !value.contains(a) || !value.contains(b) || !value[a].is_number()
        || !value[b].is_number())
        return false;
    // Fractions are cut towards zero: 10.7 becomes 10 and -3.5 becomes -3.
    first_out = static_cast<int>(value[a].get<double>());
    second_out = static_cast<int>(value[b].get<double>());
    return true;
}

// The answer of a change that succeeded: null, since there is nothing to report.
Result<json> ok()
{
    return json(nullptr);
}

// Records a window function as allowed or not under `key`, then sends the window manager the full
// set worked out from both records. Working from both keeps a change to one from undoing the
// other. Only the two keys read below have an effect on that set.
void set_wm_function(WindowEntry& e, const char* key, bool enabled)
{
    // Stored as 1 or 2 because GObject returns null, read as 0, for a key never set; a plain 0 for
    // "off" could not be told from that.
    g_object_set_data(G_OBJECT(e.window), key, GINT_TO_POINTER(enabled ? 1 : 2));
    GdkWindow* w = gtk_widget_get_window(e.window);
    // Without a GDK window there is nothing to send the functions to, so this call only keeps the
    // record.
    if (!w)
        return;
    int functions = GDK_FUNC_ALL;
    // With GDK_FUNC_ALL set, listed functions are the ones removed.
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e.window), "lumivora-maximizable")) == 2)
        functions |= GDK_FUNC_MAXIMIZE;
    // With only maximizing switched off, the mask ends up as GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE,
    // which means everything except maximizing.
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e.window), "lumivora-minimizable")) == 2)
        functions |= GDK_FUNC_MINIMIZE;
    gdk_window_set_functions(w, static_cast<GdkWMFunction>(functions));
}

// Answers from the record and not from the window manager. A key never set reads as 0, which is
// not 2, so functions count as allowed by default.
bool wm_function(WindowEntry& e, const char* key)
{
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(e.window), key)) != 2;
}

// Sets the smallest or largest size in logical pixels. An argument that is not a complete {width,
// height}, such as null, is no error here: it passes an empty hint mask, which is how a page
// removes a limit.
Result<json> set_geometry_limit(WindowEntry& e, const json& args, bool minimum)
{
    GdkGeometry geometry {};
    int w = 0;
    int h = 0;
    bool set = read_pair(first(args), "width", "height", w, h);
    if (minimum) {
        geometry.min_width = set ? w : -1;
        geometry.min_height = set ? h : -1;
        gtk_window_set_geometry_hints(gtk_window_of(e), nullptr, set ? &geometry : nullptr,
                                      set ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
    } else {
        geometry.max_width = set ? w : G_MAXINT;
        geometry.max_height = set ? h : G_MAXINT;
        gtk_window_set_geometry_hints(gtk_window_of(e), nullptr, set ? &geometry : nullptr,
                                      set ? GDK_HINT_MAX_SIZE : GdkWindowHints(0));
    }
    return ok();
}

// Takes or releases the pointer for this window. Only the pointer is grabbed; the keyboard stays
// as it is.
Result<json> set_cursor_grab(WindowEntry& e, bool grab)
{
    GdkWindow* w = gtk_widget_get_window(e.window);
    if (!w)
        return fail("the window is not realized");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e.window));
    if (!grab) {
        gdk_seat_ungrab(seat);
        return ok();
    }
    // The TRUE lets the app's own windows go on receiving their pointer events as usual during the
    // grab. GDK can refuse, for instance while the window is not viewable, and the page is told
    // so.
    if (gdk_seat_grab(seat, w, GDK_SEAT_CAPABILITY_POINTER, TRUE, nullptr, nullptr, nullptr, nullptr)
        != GDK_GRAB_SUCCESS)
        return fail("the pointer could not be grabbed");
    return ok();
}

// Sets a cursor by its CSS name; a null name removes the window's own cursor, so that it shows the
// inherited one again.
Result<json> set_cursor(WindowEntry& e, const char* name)
{
    // The page view covers the window and may have a GDK window of its own, so the cursor is set
    // there once a view exists.
    GdkWindow* w = gtk_widget_get_window(e.view ? GTK_WIDGET(e.view) : e.window);
    if (!w)
        return fail("the window is not realized");
    // Dropped at the end of the function; the GDK window keeps its own reference to a cursor set
    // on it. A null result for a given name means that the display has no such cursor.
    g_autoptr(GdkCursor) cursor = name ? gdk_cursor_new_from_name(gtk_widget_get_display(e.window), name) : nullptr;
    if (name && !cursor)
        return fail(std::string("unknown cursor ") + name);
    gdk_window_set_cursor(w, cursor);
    return ok();
}

// Decodes an image file passed as a list of byte values and makes it the window's icon. The format
// is recognised from the data itself.
Result<json> set_icon(WindowEntry& e, const json& bytes)
{
    if (!bytes.is_array())
        return fail("setIcon expects the bytes of an image");
    std::vector<guchar> data;
    for (auto& b : bytes)
        data.push_back(static_cast<guchar>(b.get<int>()));
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // Closing tells the loader that the data is complete, and data cut short may be noticed only
    // then, so both steps must succeed before the image is used. A failed write skips the close,
    // leaving the first error in place.
    bool loaded
        = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    if (!loaded)
        return fail(take_error(error, "unreadable image"));
    // The loader owns the image, and the window takes its own reference, so the loader can go when
    // the function returns.
    gtk_window_set_icon(gtk_window_of(e), gdk_pixbuf_loader_get_pixbuf(loader));
    return ok();
}

// The single list of window operations, built on first use. Both the check for availability and
// the call look names up here, so the two cannot disagree.
const std::map<std::string, Op>& window_ops()
{
    static const std::map<std::string, Op> table {
        // Queries.
        {"scaleFactor", [](GtkApp&, WindowEntry& e, auto&) -> Result<json> { return json(scale_of(e)); }},
        {"innerPosition",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             GdkWindow* w = gtk_widget_get_window(e.window);
             if (!w)
                 return fail("the window is not realized");
             int x = 0, y = 0;
             // The origin is that of the content, without the window manager's frame, in logical
             // pixels: 100, 50 at scale 2 is reported as 200, 100.
             gdk_window_get_origin(w, &x, &y);
             return position_json(x * scale_of(e), y * scale_of(e));
         }},
        {"outerPosition",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             // Passed on as it comes, with no scaling here, unlike the inner position above.
             auto p = window_outer_position(e.window);
             if (!p)
                 return fail(p.error());
             return position_json(p->x, p->y);
         }},
        {"innerSize",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             auto s = window_inner_size(e.window);
             return size_json(s->width, s->height);
         }},
        {"outerSize",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             GdkWindow* w = gtk_widget_get_window(e.window);
             if (!w)
                 return fail("the window is not realized");
             GdkRectangle frame;
             // The frame extents include the title bar and borders that the window manager adds,
             // which the inner size leaves out.
             gdk_window_get_frame_extents(w, &frame);
             return size_json(frame.width * scale_of(e), frame.height * scale_of(e));
         }},
        {"isFullscreen",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             return json(has_state(e, GDK_WINDOW_STATE_FULLSCREEN));
         }},
        {"isMinimized",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> { return json(has_state(e, GDK_WINDOW_STATE_ICONIFIED)); }},
        {"isMaximized",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             return json(gtk_window_is_maximized(gtk_window_of(e)) != FALSE);
         }},
        {"isFocused",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             return json(gtk_window_is_active(gtk_window_of(e)) != FALSE);
         }},
        {"isDecorated",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             return json(gtk_window_get_decorated(gtk_window_of(e)) != FALSE);
         }},
        {"isResizable",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             return json(gtk_window_get_resizable(gtk_window_of(e)) != FALSE);
         }},
        {"isMaximizable",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> { return json(wm_function(e, "lumivora-maximizable")); }},
        {"isMinimizable",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> { return json(wm_function(e, "lumivora-minimizable")); }},
        {"isClosable",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             return json(gtk_window_get_deletable(gtk_window_of(e)) != FALSE);
         }},
        {"isVisible",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             return json(gtk_widget_get_visible(e.window) != FALSE);
         }},
        {"title",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             // GTK returns null for a window whose title was never set; the page gets an empty
             // text.
             const char* title = gtk_window_get_title(gtk_window_of(e));
             return json(title ? title : "");
         }},
        {"theme",
         [](GtkApp&, WindowEntry&, auto&) -> Result<json> {
             gboolean prefer_dark = FALSE;
             g_autofree char* theme = nullptr;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                          "gtk-theme-name", &theme, nullptr);
             // Dark if the app prefers the dark variant or if the theme's name contains "dark" in
             // lower case, as in "Adwaita-dark". The name is a copy from g_object_get, freed by
             // g_autofree, and may be null.
             bool dark = prefer_dark || (theme && std::strstr(theme, "dark"));
             return json(dark ? "dark" : "light");
         }},
        {"currentMonitor",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             GdkWindow* w = gtk_widget_get_window(e.window);
             // A window not yet realized is on no monitor, which is answered with null and not as
             // a failure.
             if (!w)
                 return json(nullptr);
             return monitor_json(gdk_display_get_monitor_at_window(gtk_widget_get_display(e.window), w));
         }},
        {"primaryMonitor",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             // A desktop need not have a primary monitor; monitor_json then turns the null into a
             // JSON null.
             return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(e.window)));
         }},
        {"availableMonitors",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             GdkDisplay* display = gtk_widget_get_display(e.window);
             json monitors = json::array();
             for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
                 monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
             return monitors;
         }},
        // Changes.
        {"center",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             GdkDisplay* display = gtk_widget_get_display(e.window);
             GdkWindow* w = gtk_widget_get_window(e.window);
             // Uses the monitor the window is on, or the primary one while it is not realized. As
             // there may be no primary monitor, the first one is the last resort.
             GdkMonitor* monitor
                 = w ? gdk_display_get_monitor_at_window(display, w) : gdk_display_get_primary_monitor(display);
             if (!monitor)
                 monitor = gdk_display_get_monitor(display, 0);
             GdkRectangle area;
             gdk_monitor_get_workarea(monitor, &area);
             int width = 0, height = 0;
             gtk_window_get_size(gtk_window_of(e), &width, &height);
             // The work area leaves out panels and docks, and its origin must be added back. For
             // an 800 × 600 window in an area of 1920 × 1040 at 0, 40, the corner goes to 0 + 1120
             // / 2 = 560 and 40 + 440 / 2 = 260.
             gtk_window_move(gtk_window_of(e), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
             return ok();
         }},
        {"requestUserAttention",
         [](GtkApp&, WindowEntry& e, const json& args) -> Result<json> {
             // Any value but null asks for attention, whatever its kind; null or no argument
             // withdraws the request.
             gtk_window_set_urgency_hint(gtk_window_of(e), !first(args).is_null());
             return ok();
         }},
        {"setResizable",
         [](GtkApp&, WindowEntry& e, const json& a) {
             gtk_window_set_resizable(gtk_window_of(e), flag(a));
             return ok();
         }},
        {"setMaximizable",
         [](GtkApp&, WindowEntry& e, const json& a) {
             set_wm_function(e, "lumivora-maximizable", flag(a));
             return ok();
         }},
        {"setMinimizable",
         [](GtkApp&, WindowEntry& e, const json& a) {
             set_wm_function(e, "lumivora-minimizable", flag(a));
             return ok();
         }},
        {"setClosable",
         [](GtkApp&, WindowEntry& e, const json& a) {
             gtk_window_set_deletable(gtk_window_of(e), flag(a));
             return ok();
         }},
        {"setTitle",
         [](GtkApp&, WindowEntry& e, const json& a) {
             // The temporary text lives until the end of this statement, and GTK copies the title.
             // Anything but a text clears it.
             gtk_window_set_title(gtk_window_of(e), first(a).is_string() ? first(a).get<std::string>().c_str() : "");
             return ok();
         }},
        {"maximize",
         [](GtkApp&, WindowEntry& e, auto&) {
             gtk_window_maximize(gtk_window_of(e));
             return ok();
         }},
        {"unmaximize",
         [](GtkApp&, WindowEntry& e, auto&) {
             gtk_window_unmaximize(gtk_window_of(e));
             return ok();
         }},
        {"toggleMaximize",
         [](GtkApp&, WindowEntry& e, auto&) {
             // Maximizing is a request to the window manager, so this state changes only once that
             // has answered; a second toggle sent at once may still see the old one.
             if (gtk_window_is_maximized(gtk_window_of(e)))
                 gtk_window_unmaximize(gtk_window_of(e));
             else
                 gtk_window_maximize(gtk_window_of(e));
             return ok();
         }},
        {"minimize",
         [](GtkApp&, WindowEntry& e, auto&) {
             gtk_window_iconify(gtk_window_of(e));
             return ok();
         }},
        {"unminimize",
         [](GtkApp&, WindowEntry& e, auto&) {
             gtk_window_deiconify(gtk_window_of(e));
             return ok();
         }},
        {"show",
         [](GtkApp&, WindowEntry& e, auto&) {
             gtk_widget_show(e.window);
             return ok();
         }},
        {"hide",
         [](GtkApp&, WindowEntry& e, auto&) {
             gtk_widget_hide(e.window);
             return ok();
         }},
        {"close",
         [](GtkApp& app, WindowEntry& e, auto&) -> Result<json> {
             auto closed = app.close_entry(e);
             if (!closed)
                 return fail(closed.error());
             return ok();
         }},
        {"setDecorations",
         [](GtkApp&, WindowEntry& e, const json& a) {
             gtk_window_set_decorated(gtk_window_of(e), flag(a));
             return ok();
         }},
        {"setAlwaysOnTop",
         [](GtkApp&, WindowEntry& e, const json& a) {
             gtk_window_set_keep_above(gtk_window_of(e), flag(a));
             return ok();
         }},
        // X11 offers no way to keep a window out of other programs' captures;
        // the request is accepted and has no effect there.
        {"setContentProtected", [](GtkApp&, WindowEntry&, auto&) { return ok(); }},
        {"setSize",
         [](GtkApp&, WindowEntry& e, const json& a) -> Result<json> {
             int w = 0, h = 0;
             if (!read_pair(first(a), "width", "height", w, h))
                 return fail("setSize expects {width, height}");
             // The border lies on both sides, hence twice its width: a border of 5 makes 10.
             int edges = 2 * static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(e.window)));
             // GTK does not resize a window that the user can't resize; it follows what its child
             // asks for. So the child is given the size less the border: 400 × 300 with a border
             // of 5 asks for 390 × 290. The floor of 1 matters because -1 would mean "no request".
             if (gtk_window_get_resizable(gtk_window_of(e)))
                 gtk_window_resize(gtk_window_of(e), w, h);
             else
                 gtk_widget_set_size_request(gtk_bin_get_child(GTK_BIN(e.window)), std::max(w - edges, 1),
                                             std::max(h - edges, 1));
             return ok();
         }},
        {"setMinSize", [](GtkApp&, WindowEntry& e, const json& a) { return set_geometry_limit(e, a, true); }},
        {"setMaxSize", [](GtkApp&, WindowEntry& e, const json& a) { return set_geometry_limit(e, a, false); }},
        {"setPosition",
         [](GtkApp&, WindowEntry& e, const json& a) -> Result<json> {
             int x = 0, y = 0;
             if (!read_pair(first(a), "x", "y", x, y))
                 return fail("setPosition expects {x, y}");
             // Logical pixels, whereas innerPosition reports physical ones, so a value read there
             // has to be divided by the scale before it is used here.
             gtk_window_move(gtk_window_of(e), x, y);
             return ok();
         }},
        {"setFullscreen",
         [](GtkApp&, WindowEntry& e, const json& a) {
             if (flag(a))
                 gtk_window_fullscreen(gtk_window_of(e));
             else
                 gtk_window_unfullscreen(gtk_window_of(e));
             return ok();
         }},
        {"setFocus",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             GdkWindow* w = gtk_widget_get_window(e.window);
             if (!w)
                 return fail("the window is not realized");
             // Window managers use the time of the user's action to decide whether to grant focus.
             // Outside an event GTK returns 0, which stands for the current time.
             gdk_window_focus(w, gtk_get_current_event_time());
             return ok();
         }},
        {"setIcon", [](GtkApp&, WindowEntry& e, const json& a) { return set_icon(e, first(a)); }},
        {"setSkipTaskbar",
         [](GtkApp&, WindowEntry& e, const json& a) {
             // Both hints change together, so that a window gone from the taskbar doesn't still
             // show in the workspace pager.
             gtk_window_set_skip_taskbar_hint(gtk_window_of(e), flag(a));
             gtk_window_set_skip_pager_hint(gtk_window_of(e), flag(a));
             return ok();
         }},
        {"setCursorGrab", [](GtkApp&, WindowEntry& e, const json& a) { return set_cursor_grab(e, flag(a)); }},
        {"setCursorVisible",
         [](GtkApp&, WindowEntry& e, const json& a) { return set_cursor(e, flag(a) ? nullptr : "none"); }},
        {"setCursorIcon",
         [](GtkApp&, WindowEntry& e, const json& a) {
             // Kept in a local because set_cursor takes a plain pointer into it. Without a name
             // the page gets the "default" cursor.
             std::string name = first(a).is_string() ? first(a).get<std::string>() : "default";
             return set_cursor(e, name.c_str());
         }},
        {"setCursorPosition",
         [](GtkApp&, WindowEntry& e, const json& a) -> Result<json> {
             int x = 0, y = 0;
             GdkWindow* w = gtk_widget_get_window(e.window);
             // An unrealized window and a bad argument share one error text, which is why it names
             // both conditions.
             if (!w || !read_pair(first(a), "x", "y", x, y))
                 return fail("setCursorPosition expects {x, y} on a shown window");
             int origin_x = 0, origin_y = 0;
             gdk_window_get_origin(w, &origin_x, &origin_y);
             GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(e.window)));
             // Warping takes screen coordinates, while the page gives them relative to the
             // window's content: 10, 20 in a window whose origin is 300, 200 goes to 310, 220. All
             // of these are logical pixels.
             gdk_device_warp(pointer, gtk_widget_get_screen(e.window), origin_x + x, origin_y + y);
             return ok();
         }},
        {"setIgnoreCursorEvents",
         [](GtkApp&, WindowEntry& e, const json& a) -> Result<json> {
             GdkWindow* w = gtk_widget_get_window(e.window);
             if (!w)
                 return fail("the window is not realized");
             if (flag(a)) {
                 // An empty input shape leaves no pixel that takes the pointer, so clicks reach
                 // whatever lies below while the window is still drawn.
                 CairoRegion empty(cairo_region_create());
                 gdk_window_input_shape_combine_region(w, empty.get(), 0, 0);
             } else {
                 // A null region, unlike an empty one, removes the shape, and the whole window
                 // takes input again.
                 gdk_window_input_shape_combine_region(w, nullptr, 0, 0);
             }
             return ok();
         }},
        {"startDragging",
         [](GtkApp&, WindowEntry& e, auto&) -> Result<json> {
             auto started = begin_move_drag(e.window);
             if (!started)
                 return fail(started.error());
             return ok();
         }},
        {"print",
         [](GtkApp&, WindowEntry& e, auto&) {
             // The lambda's return type is deduced, so the failure is wrapped to match the type
             // that ok() returns.
             if (!e.view)
                 return Result<json>(fail("the window has no page yet"));
             g_autoptr(WebKitPrintOperation) print = webkit_print_operation_new(e.view);
             // Returns when the user closes the dialog. Its answer is not looked at, so cancelling
             // also counts as success.
             webkit_print_operation_run_dialog(print, gtk_window_of(e));
             return ok();
         }},
    };
    return table;
}

} // namespace

// Looks only at the table: a true answer does not mean that a window exists or that the operation
// will succeed.
bool window_operation_implemented(const std::string& operation)
{
    return window_ops().count(operation) > 0;
}

Result<json> perform_window_operation(GtkApp& app, const std::string& label, const std::string& operation,
                                      const json& args)
{
    // The operation is checked before the window, so an unknown name is reported as unavailable
    // even when the label is wrong too.
    auto op = window_ops().find(operation);
    if (op == window_ops().end())
        return fail("window > " + operation + " is not available on this system");
    // Looked up anew for each call, since windows come and go between calls. Handlers take a
    // reference, so a missing entry must be turned away here.
    WindowEntry* entry = app.find_entry(label);
    if (!entry)
        return fail("window `" + label + "` not found");
    return op->second(app, *entry, args);
}

} // namespace shell::gtk
