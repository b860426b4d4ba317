#include "graphics_environment.hpp"

#include <gio/gio.h>

namespace shell::gtk {

namespace {

// GDK reads GDK_GL when it opens the display; the web engine reads its
// variable when it starts its first page, long after.
constexpr const char* gdk_variable = "GDK_GL";
constexpr const char* engine_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Set by us rather than by the user, and so taken back for our children.
bool set_gdk = false;
bool set_engine = false;

} // namespace

void keep_opengl_out()
{
    if (!g_getenv(gdk_variable))
        set_gdk = g_setenv(gdk_variable, "disable", FALSE);
    if (!g_getenv(engine_variable))
        set_engine = g_setenv(engine_variable, "1", FALSE);
}

void gdk_initialised()
{
    if (set_gdk) {
        g_unsetenv(gdk_variable);
        set_gdk = false;
    }
}

gchar** environment_for_children()
{
    gchar** environment = g_get_environ();
    if (set_gdk)
        environment = g_environ_unsetenv(environment, gdk_variable);
    if (set_engine)
        environment = g_environ_unsetenv(environment, engine_variable);
    return environment;
}

void restore_for_children(GAppLaunchContext* context)
{
    if (set_gdk)
        g_app_launch_context_unsetenv(context, gdk_variable);
    if (set_engine)
        g_app_launch_context_unsetenv(context, engine_variable);
}

} // namespace shell::gtk
