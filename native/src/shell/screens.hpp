#pragma once
// The screens of the desktop and their pixels.

#include "image.hpp"
#include "result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// cairo's own declaration of its surface type: the still is painted with
// cairo, and this header names no display server's or toolkit's headers.
typedef struct _cairo_surface cairo_surface_t;

namespace shell {

// A screen in desktop coordinates (physical pixels; screens left of or above
// the primary one have negative coordinates).
struct ScreenInfo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string name;
};

// A rectangle of the desktop, in the same coordinates as ScreenInfo.
struct DesktopRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const DesktopRect&) const = default;
};

// The frozen desktop as the display server keeps it, painted by the source
// that made it: valid for as long as it is held, past thaw() and later
// freezes. The overlay shows it without moving its pixels through this
// process.
class FrozenStill {
public:
    virtual ~FrozenStill() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // The part of the desktop at (x, y), width × height, black where it
    // leaves the desktop, as a surface that `target` paints at full speed:
    // a new reference, which keeps this still alive for as long as it lives.
    // Null when `target` is a surface of another kind.
    virtual cairo_surface_t* part(cairo_surface_t* target, int x, int y, int width, int height) const = 0;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    virtual Result<std::vector<ScreenInfo>> list_screens() = 0;
    // The screen's pixels, width × height of the screen, alpha 255.
    virtual Result<RgbaBuffer> capture(const ScreenInfo& screen) = 0;

    // Keeps what the screens show at this moment inside the display server,
    // a copy made without moving a pixel through this process; until thaw(),
    // captures read that moment, even after windows have been put on top.
    // Sources that cannot do this fail, and capture the live screen.
    virtual Result<void> freeze() { return fail("freezing the screen is not supported"); }
    // True where freezing is itself the capture (the screenshot portal: one
    // picture of every screen): when it fails, capturing again would only
    // ask the same question twice.
    virtual bool freeze_is_capture() const { return false; }
    virtual void thaw() {}

    // The frozen copy, lent to whoever shows it (see FrozenStill); null when
    // nothing is frozen.
    virtual std::shared_ptr<const FrozenStill> lend_frozen() { return nullptr; }
    // The windows the user sees, topmost first, each as the rectangle its
    // frame covers (title bar and borders the window manager draws
    // included). Empty where the display server does not say (Wayland).
    virtual Result<std::vector<DesktopRect>> window_frames() { return std::vector<DesktopRect> {}; }

    // Called, from the capturing thread, when the desktop is about to ask
    // the user whether this program may read the screen (the screenshot
    // portal's first request); the capture then waits for their answer.
    // Sources that never ask ignore it.
    virtual void set_question_listener(std::function<void()> listener) { (void)listener; }
};

} // namespace shell
