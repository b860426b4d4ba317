#pragma once
// The screens of the desktop and their pixels.

#include "image.hpp"
#include "result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

    // The frozen copy as the display server knows it (an X pixmap of
    // width × height, the whole root), lent to whoever shows it: the drawable
    // stays valid for as long as `keep` is held, past thaw() and later
    // freezes. Empty when nothing is frozen.
    struct FrozenCopy {
        unsigned long drawable = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::shared_ptr<const void> keep;
    };
    virtual FrozenCopy lend_frozen() { return {}; }
};

} // namespace shell
