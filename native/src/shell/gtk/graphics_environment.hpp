#pragma once
// Keeps OpenGL out of this process. Our windows are drawn with cairo and our
// pages are a few small local files, yet GDK (for its visuals) and the web
// engine (for its renderer) each initialise OpenGL at start-up, which loads
// the driver and, with Mesa's software one, all of LLVM: some 30 MB that
// would stay resident for the life of a tray program. Both libraries are
// told so through the variables they read; the programs we start get the
// environment the user gave us.

#include <gio/gio.h>

namespace shell::gtk {

// Before gtk_init.
void keep_opengl_out();
// After gtk_init: what GDK alone reads is given back at once.
void gdk_initialised();

// The user's environment for a program we start (g_strfreev it).
gchar** environment_for_children();
// The same, applied to a launch context.
void restore_for_children(GAppLaunchContext* context);

} // namespace shell::gtk
