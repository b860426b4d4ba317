// A Wayland display as the GTK files see it: the compositor places, raises
// and composes every surface, and no client can grab the input.

#include "../gtk/display_backend.hpp"

namespace shell::gtk {

namespace {

class WaylandDisplay final : public DisplayBackend {
public:
    // The compositor gives the keyboard to an overlay-layer surface that asks
    // for it; no client can grab it, nor raise itself.
    bool present_for_input(GtkWindow*) const override { return false; }
    // A surface shows only the buffers it commits.
    bool draws_on_screen() const override { return false; }
    void drop_background(GdkWindow*) const override {}
    // Wayland tells no client of the frames around its windows.
    unsigned long wm_frame_of(GtkWidget*) const override { return 0; }
    bool wm_frame_gone(unsigned long) const override { return true; }
};

} // namespace

const DisplayBackend& wayland_display_backend()
{
    static const WaylandDisplay backend;
    return backend;
}

} // namespace shell::gtk
