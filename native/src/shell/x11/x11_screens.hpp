#pragma once

#include "../screens.hpp"

#include <memory>

namespace shell {

// Screens from XRandR 1.5 monitors (so `xrandr --setmonitor` definitions
// count), captured through MIT-SHM. Safe to use from any thread.
std::unique_ptr<ScreenSource> make_x11_screen_source();

} // namespace shell
