#pragma once

#include "../screens.hpp"

#include <memory>
#include <string>

namespace shell {

// As make_x11_screen_source(), but on the named display (":1",
// "host:0.0") instead of $DISPLAY. An empty name means $DISPLAY.
std::unique_ptr<ScreenSource> make_x11_screen_source(const std::string& display_name);

} // namespace shell
