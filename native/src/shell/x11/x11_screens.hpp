#pragma once

#include "../screens.hpp"

#include <memory>

namespace shell {

// Screens from XRandR 1.5 monitors (so `xrandr --setmonitor` definitions
// count), captured through MIT-SHM. Safe to use from any thread.
std::unique_ptr<ScreenSource> make_x11_screen_source();

// What this source's lend_frozen() lends: a pixmap as large as the root,
// which other connections to the same display may read.
class X11FrozenStill : public FrozenStill {
public:
    virtual unsigned long pixmap() const = 0;
};

} // namespace shell
