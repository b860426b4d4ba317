#pragma once
// The outputs of a Wayland session as a client can learn them, and where each
// lies in desktop coordinates.

#include "../screens.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace shell::wayland {

struct Output {
    std::string name;
    // Position and size in the compositor's logical layout.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t logical_width = 0;
    std::int32_t logical_height = 0;
    // The output's own pixels (the current mode, after its transform).
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t scale = 1;
};

// Desktop coordinates are physical pixels: an output's logical position
// times its scale. Layouts whose outputs share one scale tile exactly as
// the compositor lays them out.
inline ScreenInfo screen_of(const Output& output)
{
    return ScreenInfo {output.x * output.scale, output.y * output.scale, output.width, output.height, output.name};
}

} // namespace shell::wayland
