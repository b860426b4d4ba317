// The application's window registry: windows by label, each with its page,
// made when the window is first shown, and the task runtime. The other jobs
// of the application live beside it: session.cpp (the display server and its
// screen source), overlay_windows.cpp (placement and the desktop's still),
// input_grab.cpp, window_ref.cpp and desktop_services.cpp.

#include "app_parts.hpp"

#include "../assets.hpp"
#include "../glib_holders.hpp"
#include "../memory_trim.hpp"
#include "lumivora/protocol.hpp"
#include "desktop_shortcuts.hpp"
#include "engine_processes.hpp"
#include "page_bridge.hpp"
#include "picker.hpp"
#include "ui_thread.hpp"
#include "update_progress.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace shell::gtk {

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

GdkPixbuf* pixbuf_from(const RgbaImageView& image)
{
    if (image.pixels.empty())
        return nullptr;
    return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr,
                                    nullptr);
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
    return make_window_ref(weak_from_this(), label, serial);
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
            release_input(*it->second);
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

namespace {

// The page fills the window but for one pixel on each side, where the
// window's own background, a mid grey, shows: it stands out from white and
// from dark windows alike (about 3.7 : 1 against white).
void add_edge(GtkWidget* window)
{
    static GtkCssProvider* edge = [] {
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, "window { background-color: #7c8592; background-image: none; }", -1,
                                        nullptr);
        return provider;
    }();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(edge),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_container_set_border_width(GTK_CONTAINER(window), window_edge_width);
}

} // namespace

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
    if (settings.takes_input && on_wayland()) {
        make_overlay_layer(gtk_window, settings.label);
        if (current_desktop() == Desktop::gnome)
            leave_gnome_overview();
    }

    gtk_window_set_title(gtk_window, settings.title.c_str());
    gtk_window_set_decorated(gtk_window, settings.decorations);
    gtk_window_set_resizable(gtk_window, settings.resizable);
    gtk_window_set_keep_above(gtk_window, settings.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, settings.skip_taskbar);
    gtk_window_set_focus_on_map(gtk_window, settings.focused);
    if (GObjectRef<GdkPixbuf> icon {pixbuf_from(m_config.window_icon)})
        gtk_window_set_icon(gtk_window, icon.get());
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
        // A window without the window manager's frame has no edge of its
        // own and melts into a light window behind it: it gets a thin one.
        if (!settings.decorations && !settings.transparent)
            add_edge(window);
        // The page's place; the page itself comes when the window is first
        // shown (see start_page).
        GtkWidget* place = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_show(place);
        gtk_container_add(GTK_CONTAINER(window), place);
        g_signal_connect(window, "show", G_CALLBACK(on_shown), entry.get());
    }
    watch_input(*entry);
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
