#include "gtk_app.hpp"

#include "../assets.hpp"
#include "../known_folders.hpp"
#include "../open_scope.hpp"
#include "../x11/x11_screens.hpp"
#include "page_bridge.hpp"
#include "ui_thread.hpp"
#include "update_progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <unistd.h>

namespace shell::gtk {

namespace {

constexpr const char* page_origin = "lumivora://localhost";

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
    GtkWindowRef(std::weak_ptr<GtkApp> app, std::string label) : m_app(std::move(app)), m_label(std::move(label)) {}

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
        return with_entry<bool>([](GtkApp&, WindowEntry& e) -> Result<bool> { return gtk_widget_get_visible(e.window) != FALSE; });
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
            WindowEntry* entry = app->find_entry(m_label);
            if (!entry)
                return fail("window `" + m_label + "` not found");
            return operation(*app, *entry);
        });
    }

    std::weak_ptr<GtkApp> m_app;
    std::string m_label;
};

GdkPixbuf* pixbuf_from(const RgbaImageView& image)
{
    if (image.pixels.empty())
        return nullptr;
    return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
}

// Converts once to cairo's native layout; alpha is kept premultiplied.
cairo_surface_t* surface_from(const RgbaBuffer& image)
{
    cairo_surface_t* surface
        = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height));
    cairo_surface_flush(surface);
    unsigned char* out = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.pixels.data() + static_cast<size_t>(y) * image.width * 4;
        auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<size_t>(y) * stride);
        for (std::uint32_t x = 0; x < image.width; ++x, in += 4) {
            std::uint32_t a = in[3];
            std::uint32_t r = in[0], g = in[1], b = in[2];
            // Screen captures are opaque; only other pixels need premultiplying.
            if (a != 255) {
                r = (r * a + 127) / 255;
                g = (g * a + 127) / 255;
                b = (b * a + 127) / 255;
            }
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

gboolean draw_backdrop(GtkWidget* widget, cairo_t* cr, gpointer surface_pointer)
{
    auto* surface = static_cast<cairo_surface_t*>(surface_pointer);
    double width = cairo_image_surface_get_width(surface);
    double height = cairo_image_surface_get_height(surface);
    cairo_scale(cr, gtk_widget_get_allocated_width(widget) / width, gtk_widget_get_allocated_height(widget) / height);
    cairo_set_source_surface(cr, surface, 0, 0);
    // Pixel for pixel on screen: no smoothing of the captured desktop.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return FALSE;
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
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window)
        return fail("the window is not realized");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    int scale = gtk_widget_get_scale_factor(window);
    return PhysicalPosition{frame.x * scale, frame.y * scale};
}

Result<PhysicalSize> window_inner_size(GtkWidget* window)
{
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    int scale = gtk_widget_get_scale_factor(window);
    return PhysicalSize{width * scale, height * scale};
}

GtkApp::GtkApp(const AppConfig& config, InvokeHandler invoke_handler)
    : m_config(config)
    , m_invoke(std::move(invoke_handler))
    , m_token(random_token())
    , m_runtime(new TaskRuntime())
    , m_screens(make_x11_screen_source())
    , m_updater(make_updater(m_config, make_update_progress_window(m_config)))
{
}

int GtkApp::desktop_scale() const
{
    return std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
}

std::shared_ptr<Window> GtkApp::window_ref(const std::string& label)
{
    return std::make_shared<GtkWindowRef>(weak_from_this(), label);
}

WindowEntry* GtkApp::find_entry(std::string_view label)
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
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
            app->m_windows.erase(it);
            break;
        }
    }
    if (app->m_windows.empty())
        gtk_main_quit();
}

Result<std::shared_ptr<Window>> GtkApp::build_window(const WindowSettings& settings)
{
    return run_on_ui([&] { return build_on_ui(settings); });
}

Result<std::shared_ptr<Window>> GtkApp::build_on_ui(const WindowSettings& settings)
{
    if (find_entry(settings.label))
        return fail("a window with label `" + settings.label + "` already exists");

    auto entry = std::make_unique<WindowEntry>();
    entry->label = settings.label;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    entry->window = window;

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
    if (settings.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitWebView* view = create_page_view(*this, settings.label, m_process_anchor);
    entry->view = view;
    if (!m_process_anchor)
        m_process_anchor = WEBKIT_WEB_VIEW(g_object_ref(view));
    if (settings.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }

    double unit = settings.physical_geometry ? desktop_scale() : 1.0;
    int width = static_cast<int>(settings.width / unit + 0.5);
    int height = static_cast<int>(settings.height / unit + 0.5);
    GtkWidget* content = GTK_WIDGET(view);
    if (settings.backdrop) {
        // The page is drawn over a native still image of the desktop.
        GtkWidget* layers = gtk_overlay_new();
        GtkWidget* still = gtk_drawing_area_new();
        cairo_surface_t* surface = surface_from(*settings.backdrop);
        g_object_set_data_full(G_OBJECT(still), "lumivora-backdrop", surface,
                               [](gpointer s) { cairo_surface_destroy(static_cast<cairo_surface_t*>(s)); });
        g_signal_connect(still, "draw", G_CALLBACK(draw_backdrop), surface);
        gtk_container_add(GTK_CONTAINER(layers), still);
        gtk_overlay_add_overlay(GTK_OVERLAY(layers), GTK_WIDGET(view));
        gtk_widget_show(still);
        gtk_widget_show(layers);
        content = layers;
    }
    gtk_container_add(GTK_CONTAINER(window), content);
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

    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    m_windows.emplace(settings.label, std::move(entry));

    webkit_web_view_load_uri(view, page_url(page_origin, settings.page).c_str());
    gtk_widget_show(GTK_WIDGET(view));
    if (settings.visible)
        gtk_widget_show(window);
    else
        gtk_widget_realize(window);  // exists for the window system, unmapped
    return window_ref(settings.label);
}

void GtkApp::spawn(Task task) { m_runtime->spawn(std::move(task)); }

Status GtkApp::register_shortcut(const std::string& accelerator, ShortcutHandler handler)
{
    return run_on_ui([&] { return m_shortcuts.add(accelerator, std::move(handler)); });
}

Status GtkApp::open(const std::string& target)
{
    if (!open_scope_allows(m_config.open_scope, target))
        return fail("the target is not allowed by the open scope: " + target);
    return run_on_ui([&]() -> Status {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "no handler";
            g_clear_error(&error);
            return fail(text);
        }
        return {};
    });
}

Status GtkApp::open_folder(const std::filesystem::path& folder)
{
    // The desktop's default handler for folders, through GIO's launcher;
    // waits for the launcher (not the file manager) and drops its output.
    const char* argv[] = {"gio", "open", folder.c_str(), nullptr};
    GError* error = nullptr;
    gint status = 0;
    gchar* out = nullptr;
    gchar* err = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                &out, &err, &status, &error);
    g_free(out);
    g_free(err);
    if (!ran) {
        std::string text = error ? error->message : "cannot start the file manager";
        g_clear_error(&error);
        return fail(text);
    }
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
        deliver_page_event(entry->view, name, payload_json);
}

} // namespace shell::gtk
