#include "single_instance.hpp"

#include <X11/Xlib.h>

namespace shell::gtk {

namespace {

// Per display, like the key grabs whose conflicts it explains.
constexpr const char* selection_name = "_LUMIVORA_INSTANCE";

Window g_own = None;

} // namespace

void claim_instance(Display* display)
{
    if (g_own != None)
        return;
    Atom selection = XInternAtom(display, selection_name, False);
    XGrabServer(display); // the check and the claim are one step for other clients
    if (XGetSelectionOwner(display, selection) == None) {
        // An unmapped window of our own is the owner; it dies with the connection.
        g_own = XCreateSimpleWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display, selection, g_own, CurrentTime);
    }
    XUngrabServer(display);
    XFlush(display);
}

bool other_instance_running(Display* display)
{
    Window owner = XGetSelectionOwner(display, XInternAtom(display, selection_name, False));
    return owner != None && owner != g_own;
}

} // namespace shell::gtk
