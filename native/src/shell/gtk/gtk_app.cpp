#include "gtk_app.hpp"

#include "../assets.hpp"
#include "../autostart.hpp"
#include "../accelerator.hpp"
#include "../known_folders.hpp"
#include "../memory_trim.hpp"
#include "../open_scope.hpp"
#include "../wayland/portal_screenshot.hpp"
#include "../wayland/wayland_screens.hpp"
#include "../x11/x11_screens.hpp"
#include "lumivora/protocol.hpp"
#include "desktop_shortcuts.hpp"
#include "engine_processes.hpp"
#include "gerror_text.hpp"
#include "graphics_environment.hpp"
#include "page_bridge.hpp"
#include "picker.hpp"
#include "ui_thread.hpp"
#include "update_progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cairo-xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
// Xlib names a type Status; this file means the shell's.
#undef Status

namespace shell::gtk {

namespace {

bool on_wayland()
{
    return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
}

// A source that has nothing to show: the session's screens cannot be read.
class NoScreens final : public ScreenSource {
public:
    explicit NoScreens(std::string why) : m_why(std::move(why)) {}
    Result<std::vector<ScreenInfo>> list_screens() override { return fail(m_why); }
    Result<RgbaBuffer> capture(const ScreenInfo&) override { return fail(m_why); }

private:
    std::string m_why;
};

std::unique_ptr<ScreenSource> make_screen_source()
{
    if (!on_wayland())
        return make_x11_screen_source();
    auto screens = wayland::WaylandScreens::connect();
    if (!screens)
        return std::make_unique<NoScreens>(screens.error());
    if ((*screens)->can_copy_screens())
        return std::move(*screens);
    // GNOME, KDE: pixels only through the desktop's screenshot portal; the
    // outputs still come from the compositor.
    std::shared_ptr<wayland::WaylandScreens> outputs = std::move(*screens);
    return wayland::make_portal_screen_source([outputs] { return outputs->list_outputs(); });
}

// Where a window of ours lies on the desktop, in physical pixels, when the
// shell chose it: Wayland tells no client where its windows are.
constexpr const char* output_origin_key = "lumivora-output-origin";
// The windows over the other outputs, of an overlay's window on Wayland.
constexpr const char* companions_key = "lumivora-companions";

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

} // namespace

namespace {

std::string random_token()
{
    std::random_device source;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", source());
        token += part;
    }
    return token;
}

// A window reference by label; every operation looks the label up again on the UI thread.
class GtkWindowRef final : public Window {
public:
    // With a serial, the reference is to that one window and never to a
    // later one under the same label.
    GtkWindowRef(std::weak_ptr<GtkApp> app, std::string label, std::uint64_t serial)
        : m_app(std::move(app)), m_label(std::move(label)), m_serial(serial)
    {}

    const std::string& label() const override { return m_label; }

    Status close() override
    {
        return with_entry<void>([](GtkApp& app, WindowEntry& e) { return app.close_entry(e); });
    }
    Status focus() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            GdkWindow* gdk_window = gtk_widget_get_window(e.window);
            if (!gdk_window)
                return fail("the window is not realized");
            gdk_window_focus(gdk_window, gtk_get_current_event_time());
            return {};
        });
    }
    Status minimize() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            gtk_window_iconify(GTK_WINDOW(e.window));
            return {};
        });
    }
    Status hide() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            gtk_widget_hide(e.window);
            return {};
        });
    }
    Status show() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            gtk_widget_show(e.window);
            return {};
        });
    }
    Status start_dragging() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) { return begin_move_drag(e.window); });
    }
    Result<bool> is_visible() override
    {
        return with_entry<bool>(
            [](GtkApp&, WindowEntry& e) -> Result<bool> { return gtk_widget_get_visible(e.window) != FALSE; });
    }
    Result<bool> is_selecting() override
    {
        return with_entry<bool>([](GtkApp&, WindowEntry& e) -> Result<bool> {
            Picker* picker = picker_of(e.window);
            return picker && picker_is_selecting(picker);
        });
    }
    Result<std::string> title() override
    {
        return with_entry<std::string>([](GtkApp&, WindowEntry& e) -> Result<std::string> {
            const char* title = gtk_window_get_title(GTK_WINDOW(e.window));
            return std::string(title ? title : "");
        });
    }
    Result<PhysicalPosition> outer_position() override
    {
        return with_entry<PhysicalPosition>([](GtkApp&, WindowEntry& e) { return window_outer_position(e.window); });
    }
    Result<PhysicalSize> inner_size() override
    {
        return with_entry<PhysicalSize>([](GtkApp&, WindowEntry& e) { return window_inner_size(e.window); });
    }
    Result<double> scale_factor() override
    {
        return with_entry<double>([](GtkApp&, WindowEntry& e) -> Result<double> {
            return static_cast<double>(gtk_widget_get_scale_factor(e.window));
        });
    }

private:
    template <typename T, typename F>
    Result<T> with_entry(F&& operation)
    {
        return run_on_ui([&]() -> Result<T> {
            auto app = m_app.lock();
            if (!app)
                return fail("the application has ended");
            WindowEntry* entry = m_serial ? app->find_entry(m_label, m_serial) : app->find_entry(m_label);
            if (!entry)
                return fail("window `" + m_label + "` not found");
            return operation(*app, *entry);
        });
    }

    std::weak_ptr<GtkApp> m_app;
    std::string m_label;
    std::uint64_t m_serial;
};

GdkPixbuf* pixbuf_from(const RgbaImageView& image)
{
    if (image.pixels.empty())
        return nullptr;
    return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr,
                                    nullptr);
}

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
    // The window manager's focus-stealing prevention compares this time with
    // the last input of the window that has the focus: the shortcut that
    // opened us is newer.
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!GDK_IS_X11_WINDOW(gdk_window)) {
        // On Wayland the compositor gives the keyboard to an overlay-layer
        // surface that asks for it; no client can grab it, nor raise itself.
        gtk_widget_grab_focus(focus_widget(*entry));
        return FALSE;
    }
    gtk_window_present_with_time(GTK_WINDOW(widget), gdk_x11_get_server_time(gdk_window));
    gtk_widget_grab_focus(focus_widget(*entry));
    if (try_grab(*entry) || entry->grab_retry)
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    if (Picker* picker = picker_of(entry->window))
        picker_page_ready(picker);
}

// No page of ours has a use for the engine's Back/Forward/Reload menu.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE;
}

void on_shown(GtkWidget*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->app->start_page(*entry);
}

} // namespace

Status begin_move_drag(GtkWidget* window)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
    return {};
}

Result<PhysicalPosition> window_outer_position(GtkWidget* window)
{
    if (auto* origin = static_cast<PhysicalPosition*>(g_object_get_data(G_OBJECT(window), output_origin_key)))
        return *origin;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window)
        return fail("the window is not realized");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    int scale = gtk_widget_get_scale_factor(window);
    return PhysicalPosition {frame.x * scale, frame.y * scale};
}

Result<PhysicalSize> window_inner_size(GtkWidget* window)
{
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    int scale = gtk_widget_get_scale_factor(window);
    return PhysicalSize {width * scale, height * scale};
}

GtkApp::GtkApp(const AppConfig& config, InvokeHandler invoke_handler)
    : m_config(config),
      m_invoke(std::move(invoke_handler)),
      m_token(random_token()),
      m_runtime(new TaskRuntime()),
      m_screens(make_screen_source()),
      m_updater(make_updater(m_config, make_update_progress_window(m_config)))
{
#if defined(__SANITIZE_ADDRESS__)
    // Left to the end of the process on purpose (see m_runtime).
    __lsan_ignore_object(m_runtime);
#endif
}

int GtkApp::desktop_scale() const
{
    return std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
}

std::shared_ptr<Window> GtkApp::window_ref(const std::string& label, std::uint64_t serial)
{
    return std::make_shared<GtkWindowRef>(weak_from_this(), label, serial);
}

WindowEntry* GtkApp::find_entry(std::string_view label)
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

WindowEntry* GtkApp::find_entry(std::string_view label, std::uint64_t serial)
{
    WindowEntry* entry = find_entry(label);
    return entry && entry->serial == serial ? entry : nullptr;
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label)
{
    bool exists = run_on_ui([&] { return find_entry(label) != nullptr; });
    return exists ? window_ref(std::string(label)) : nullptr;
}

Status GtkApp::close_entry(WindowEntry& entry)
{
    if (entry.dispatch_depth > 0) {
        // Destroying a web view from inside its own message handler is not
        // safe; finish the close once the handler has returned.
        entry.close_pending = true;
        return {};
    }
    gtk_widget_destroy(entry.window);
    return {};
}

void GtkApp::on_window_destroyed(GtkWidget* widget, gpointer self)
{
    auto* app = static_cast<GtkApp*>(self);
    for (auto it = app->m_windows.begin(); it != app->m_windows.end(); ++it) {
        if (it->second->window == widget) {
            release_grab(*it->second);
            app->m_windows.erase(it);

            break;
        }
    }
    if (app->m_windows.empty()) {
        gtk_main_quit();
        return;
    }
    app->end_engine_when_idle();
}

bool GtkApp::has_pages() const
{
    return std::any_of(m_windows.begin(), m_windows.end(), [](const auto& w) { return w.second->view != nullptr; });
}

// A while after the last page went, so that its web process has ended
// first: the engine's network process goes too (see engine_processes.hpp).
void GtkApp::end_engine_when_idle()
{
    if (has_pages() || m_engine_idle_check)
        return;
    m_engine_idle_check = g_timeout_add_seconds(
        engine_idle_seconds,
        [](gpointer data) -> gboolean {
            auto* app = static_cast<GtkApp*>(data);
            app->m_engine_idle_check = 0;
            if (!app->has_pages()) {
                end_idle_network_process();
                trim_idle_memory();
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

Result<std::shared_ptr<Window>> GtkApp::build_window(const WindowSettings& settings)
{
    return run_on_ui([&] { return build_on_ui(settings); });
}

std::unique_ptr<WindowEntry> GtkApp::create_entry(const WindowSettings& settings)
{
    auto entry = std::make_unique<WindowEntry>();
    entry->app = this;
    entry->label = settings.label;
    entry->serial = ++m_next_serial;
    entry->takes_input = settings.takes_input;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    entry->window = window;
    if (settings.takes_input && on_wayland())
        make_overlay_layer(gtk_window, settings.label);

    gtk_window_set_title(gtk_window, settings.title.c_str());
    gtk_window_set_decorated(gtk_window, settings.decorations);
    gtk_window_set_resizable(gtk_window, settings.resizable);
    gtk_window_set_keep_above(gtk_window, settings.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, settings.skip_taskbar);
    gtk_window_set_focus_on_map(gtk_window, settings.focused);
    if (GdkPixbuf* icon = pixbuf_from(m_config.window_icon)) {
        gtk_window_set_icon(gtk_window, icon);
        g_object_unref(icon);
    }
    bool over_still = settings.backdrop || settings.backdrop_from_frozen_screen;
    if (settings.transparent) {
        // Over a still of the desktop the window needs no alpha of its own:
        // the shell draws every pixel of it. The X server keeps an ARGB
        // window offscreen and blends it onto the screen again at every
        // frame, which cost more than anything else before the first one.
        if (!over_still)
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
                gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    entry->page_uri = page_url(lumivora::common::app_origin, settings.page);
    entry->transparent = settings.transparent;
    if (over_still) {
        // A picker's page starts after its first frame.
        WindowEntry* loading = entry.get();
        gtk_container_add(GTK_CONTAINER(window),
                          attach_picker(window, settings, [loading] { loading->app->start_page(*loading); }));
    } else {
        // The page's place; the page itself comes when the window is first
        // shown (see start_page).
        GtkWidget* place = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_show(place);
        gtk_container_add(GTK_CONTAINER(window), place);
        g_signal_connect(window, "show", G_CALLBACK(on_shown), entry.get());
    }
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), entry.get());
    g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmapped), entry.get());
    return entry;
}

WebKitWebContext* GtkApp::page_context()
{
    WebKitWebContext* context = webkit_web_context_get_default();
    if (!m_context_ready) {
        m_context_ready = true;
        // Our pages are a handful of small local files: the engine's caches
        // for browsing (back/forward pages, decoded resources) only hold
        // memory here.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        register_asset_scheme(*this, context);
    }
    return context;
}

// A window's page is made and loaded only once the window is first shown: no
// web engine (nor its processes) needs to exist while no page is on screen.
void GtkApp::start_page(WindowEntry& entry)
{
    if (entry.view)
        return;
    WebKitWebView* view = create_page_view(*this, page_context(), entry.label, entry.serial);
    entry.view = view;
    g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &entry);
    if (entry.transparent) {
        GdkRGBA clear {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    if (Picker* picker = picker_of(entry.window)) {
        picker_attach_view(picker, view);
    } else {
        GtkWidget* place = gtk_bin_get_child(GTK_BIN(entry.window));
        gtk_box_pack_start(GTK_BOX(place), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk_widget_show(GTK_WIDGET(view));
        // The window has been mapped with nothing to focus; the keyboard
        // goes to the page.
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }
    webkit_web_view_load_uri(view, entry.page_uri.c_str());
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
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(entry.window));
    if (settings.resizable)
        gtk_window_set_default_size(gtk_window, width, height);
    else
        gtk_widget_set_size_request(content, width, height);

    if (settings.position) {
        gtk_window_set_gravity(gtk_window, GDK_GRAVITY_STATIC);
        gtk_window_move(gtk_window, static_cast<int>(std::floor(settings.position->x / unit)),
                        static_cast<int>(std::floor(settings.position->y / unit)));
    } else if (settings.centered) {
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    Picker* picker = picker_of(entry.window);
    if (picker && settings.backdrop_from_frozen_screen) {
        if (cairo_surface_t* still = still_from_frozen_screen(entry.window, *m_screens, settings))
            picker_show_still(picker, still, cairo_xlib_surface_get_width(still), cairo_xlib_surface_get_height(still));
    } else if (picker && settings.backdrop) {
        int width = static_cast<int>(settings.backdrop->width);
        int height = static_cast<int>(settings.backdrop->height);
        picker_show_still(picker, still_from_image(*settings.backdrop, 0, 0, width, height), width, height);
    }
}

Result<std::shared_ptr<Window>> GtkApp::build_on_ui(const WindowSettings& settings)
{
    if (find_entry(settings.label))
        return fail("a window with label `" + settings.label + "` already exists");

    std::unique_ptr<WindowEntry> entry = create_entry(settings);
    place_entry(*entry, settings);
    GtkWidget* window = entry->window;
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    m_windows.emplace(settings.label, std::move(entry));
    if (settings.visible)
        gtk_widget_show(window);
    else
        gtk_widget_realize(window); // exists for the window system, unmapped
    return window_ref(settings.label);
}

void GtkApp::spawn(Task task)
{
    m_runtime->spawn(std::move(task));
}

void GtkApp::spawn_after(std::chrono::milliseconds delay, Task task)
{
    // A timer of the main loop: nothing waits on a thread meanwhile, and a
    // timer still pending when the loop ends simply never fires.
    std::weak_ptr<GtkApp> weak = weak_from_this();
    post_to_ui([weak, delay, task = std::move(task)]() mutable {
        auto* pending = new std::pair<std::weak_ptr<GtkApp>, Task>(std::move(weak), std::move(task));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
                auto* entry = static_cast<std::pair<std::weak_ptr<GtkApp>, Task>*>(data);
                if (auto app = entry->first.lock())
                    app->spawn(std::move(entry->second));
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<GtkApp>, Task>*>(data); });
    });
}

Status GtkApp::register_shortcut(const std::string& accelerator, const std::string& action, ShortcutHandler handler)
{
    return run_on_ui([&]() -> Status {
        if (!m_session_actions)
            m_session_actions = std::make_unique<SessionActions>(m_config.identifier);
        auto previous = m_action_keys.find(action);
        const bool again = previous != m_action_keys.end();
        if (!on_wayland()) {
            if (again && previous->second == accelerator)
                return {};
            // The new key is taken before the old one is let go, so that a
            // refused change leaves the action where it was.
            auto grabbed = m_shortcuts.add(accelerator, handler);
            if (!grabbed)
                return grabbed;
            if (again)
                (void)m_shortcuts.remove(previous->second);
            m_action_keys[action] = accelerator;
            if (again)
                return {};
            // The key works without it; the action by name is for the
            // command line and key bindings of the desktop's own, where a
            // session bus exists.
            if (auto offered = m_session_actions->add(action, std::move(handler)); !offered)
                std::fprintf(stderr, "%s is not offered on the session bus: %s\n", action.c_str(),
                             offered.error().c_str());
            return {};
        }
        if (!again) {
            auto offered = m_session_actions->add(action, handler);
            if (!offered)
                return offered;
        } else if (auto parsed = parse_accelerator(accelerator); !parsed) {
            return fail(parsed.error());
        } else if (previous->second == accelerator) {
            return {};
        }
        auto bound = bind_on_desktop(accelerator, action, std::move(handler), again);
        if (!bound)
            return bound;
        m_action_keys[action] = accelerator;
        return {};
    });
}

// Where the compositor grabs no key for us, the desktop's own settings may
// bind one: Plasma's kglobalaccel at every start, GNOME's custom shortcuts
// once (they run this program with the action as its option, e.g. Capture:
// --capture, which asks this instance over the session bus).
Status GtkApp::bind_on_desktop(const std::string& accelerator, const std::string& action, ShortcutHandler handler,
                               bool change)
{
    // The command line's option for the action, e.g. Capture: --capture.
    std::string option = "-";
    for (char c : action) {
        if (std::isupper(static_cast<unsigned char>(c)))
            option += '-';
        option += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    switch (current_desktop()) {
    case Desktop::kde: {
        if (!m_kde_shortcuts)
            m_kde_shortcuts = std::make_unique<KdeShortcuts>(m_config.identifier, m_config.product_name);
        auto added = m_kde_shortcuts->add(accelerator, action, std::move(handler), change);
        if (!added && !change)
            std::fprintf(stderr, "%s is not bound in Plasma: %s\n", accelerator.c_str(), added.error().c_str());
        return change ? added : Status {};
    }
    case Desktop::gnome: {
        if (change)
            return change_gnome_shortcut(accelerator, action, option);
        auto folder = app_data_dir();
        if (!folder)
            return {};
        auto added = add_gnome_shortcut(accelerator, action, option, *folder / "desktop-shortcuts");
        if (!added)
            std::fprintf(stderr, "%s is not bound in GNOME: %s\n", accelerator.c_str(), added.error().c_str());
        else if (!added->empty())
            std::printf("%s\n", added->c_str());
        return {};
    }
    case Desktop::other:
        break;
    }
    if (change)
        return fail("this desktop binds keys in its own settings: bind `" + program_path().string() + " " + option
                    + "` to " + accelerator + " there");
    return {};
}

Status GtkApp::notify(const Notification& notification)
{
    return run_on_ui([&]() -> Status {
        if (!m_notifications) {
            std::weak_ptr<GtkApp> weak = weak_from_this();
            m_notifications = std::make_unique<DesktopNotifications>(
                m_config.product_name, m_config.identifier, [weak](const std::string& target) {
                    auto app = weak.lock();
                    if (!app)
                        return;
                    if (auto opened = app->open(target); !opened)
                        std::fprintf(stderr, "Cannot open %s: %s\n", target.c_str(), opened.error().c_str());
                });
        }
        return m_notifications->notify(notification);
    });
}

Status GtkApp::set_launch_at_login(bool enabled)
{
    AutostartEntry entry {m_config.identifier,
                          m_config.display_name.empty() ? m_config.product_name : m_config.display_name,
                          m_config.description, program_path()};
    return set_autostart(entry, enabled);
}

Status GtkApp::open(const std::string& target)
{
    if (!open_scope_allows(m_config.open_scope, target))
        return fail("the target is not allowed by the open scope: " + target);
    return run_on_ui([&]() -> Status {
        GError* error = nullptr;
        GAppLaunchContext* context = g_app_launch_context_new();
        restore_for_children(context);
        gboolean launched = g_app_info_launch_default_for_uri(target.c_str(), context, &error);
        g_object_unref(context);
        if (!launched)
            return fail(take_error(error, "no handler"));
        return {};
    });
}

Status GtkApp::open_folder(const std::filesystem::path& folder)
{
    // The desktop's default handler for folders, through GIO's launcher. Only
    // the launcher is waited for: its output goes nowhere rather than into
    // pipes that the file manager it starts would inherit and keep open.
    const char* argv[] = {"gio", "open", folder.c_str(), nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL
                             | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    gchar** environment = environment_for_children();
    gboolean spawned
        = g_spawn_async(nullptr, const_cast<gchar**>(argv), environment, flags, nullptr, nullptr, &pid, &error);
    g_strfreev(environment);
    if (!spawned)
        return fail(take_error(error, "cannot start the file manager"));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    g_spawn_close_pid(pid);
    return {};
}

Status GtkApp::write_clipboard_text(const std::string& text)
{
    return run_on_ui([&]() -> Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // Hands the text to a clipboard manager, where one runs, so it
        // survives the program.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        gtk_clipboard_store(clipboard);
        return {};
    });
}

Result<std::string> GtkApp::read_clipboard_text()
{
    return run_on_ui([&]() -> Result<std::string> {
        char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text)
            return std::string();
        std::string copy(text);
        g_free(text);
        return copy;
    });
}

Result<std::filesystem::path> GtkApp::app_data_dir()
{
    auto base = data_dir();
    if (!base)
        return fail("no home folder is known");
    return *base / m_config.identifier;
}

void GtkApp::exit(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void GtkApp::broadcast_event(const std::string& name, const std::string& payload_json)
{
    for (auto& [label, entry] : m_windows)
        if (entry->view)
            deliver_page_event(entry->view, name, payload_json);
}

} // namespace shell::gtk
