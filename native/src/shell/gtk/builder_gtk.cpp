// The builder's GTK side: turns the description into a running application.

#include "../builder.hpp"
#include "graphics_environment.hpp"
#include "gtk_app.hpp"
#include "page_bridge.hpp"
#include "tray.hpp"
#include "ui_thread.hpp"

#include <cstdio>

namespace shell {

struct Builder::Parts {
    std::optional<TrayDescription> tray;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    TrayEventHandler tray_handler;
    SetupHook setup;
    InvokeHandler invoke;
};

Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
Builder::~Builder() = default;

Builder& Builder::tray(TrayDescription tray)
{
    m_parts->tray = std::move(tray);
    return *this;
}

Builder& Builder::on_tray_event(TrayEventHandler handler)
{
    m_parts->tray_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_parts->setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_parts->invoke = std::move(handler);
    return *this;
}

void Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> value)
{
    m_parts->states.emplace_back(std::type_index(type), std::move(value));
}

namespace {
// Diagnostics are read through redirected streams; line buffering keeps them
// in order and visible while the program runs. setvbuf is only allowed before
// the first output on the stream, and main prints before it builds the shell,
// so this runs during static initialisation, ahead of main.
[[maybe_unused]] const bool stdout_line_buffered = [] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}();
} // namespace

Status Builder::run(const AppConfig& config)
{
    // A Wayland session's own protocol first: under Xwayland an X client can
    // neither read the screen nor grab a key. X11 sessions have no Wayland
    // display and get the X11 back end.
    gdk_set_allowed_backends("wayland,x11");
    gtk::keep_opengl_out();
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the X display");
    gtk::gdk_initialised();
    gtk::mark_ui_thread();

    auto app = std::make_shared<gtk::GtkApp>(config, m_parts->invoke);
    for (auto& [type, value] : m_parts->states)
        app->manage_erased(type, value);

    for (const WindowSettings& window : config.windows) {
        auto built = app->build_window(window);
        if (!built)
            return fail("cannot create window " + window.label + ": " + built.error());
    }

    if (m_parts->tray)
        app->set_tray(gtk::create_tray(*app, *m_parts->tray, m_parts->tray_handler));

    if (m_parts->setup) {
        auto ready = m_parts->setup(app);
        if (!ready)
            return ready;
    }
    gtk_main();
    return {};
}

} // namespace shell
