// Which display server the session has, and the screen source that goes with
// it: chosen once, when the application starts.

#include "app_parts.hpp"
#include "desktop_shortcuts.hpp"
#include "display_backend.hpp"

#include "../wayland/portal_screenshot.hpp"
#include "../wayland/wayland_screens.hpp"
#include "../x11/x11_screens.hpp"

#include <gdk/gdkwayland.h>

namespace shell::gtk {

namespace {

// A source that has nothing to show: the session's screens cannot be read.
class NoScreens final : public ScreenSource {
public:
    explicit NoScreens(std::string why) : m_why(std::move(why)) {}
    Result<std::vector<ScreenInfo>> list_screens() override { return fail(m_why); }
    Result<RgbaBuffer> capture(const ScreenInfo&) override { return fail(m_why); }

private:
    std::string m_why;
};

} // namespace

bool on_wayland()
{
    return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
}

const DisplayBackend& display_backend()
{
    static const DisplayBackend& backend = on_wayland() ? wayland_display_backend() : x11_display_backend();
    return backend;
}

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
    // Only GNOME's portal asks the user before the first screenshot.
    return wayland::make_portal_screen_source([outputs] { return outputs->list_outputs(); }, {},
                                              current_desktop() == Desktop::gnome);
}

} // namespace shell::gtk
