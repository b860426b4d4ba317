#pragma once
// Desktop images: the rectangle the screens span, composing screens into one
// frame, and cutting a block out of it.

#include "shell/image.hpp"
#include "shell/screens.hpp"

#include <cstdint>
#include <vector>

namespace lumivora::core {

using RgbaImage = shell::RgbaBuffer;

struct DesktopBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The bounding rectangle of all screens (the list must not be empty).
DesktopBounds desktop_bounds(const std::vector<shell::ScreenInfo>& screens);

// Whether the one screen is the whole desktop, so that its capture is the
// frame as it is.
bool is_whole_desktop(const std::vector<shell::ScreenInfo>& screens, const DesktopBounds& bounds);

// Draws `image` onto `target` with its top-left corner at (x, y), clipping
// whatever falls outside; source-over compositing.
void overlay_image(RgbaImage& target, const RgbaImage& image, std::int64_t x, std::int64_t y);

// The width × height block at (x, y), which must lie inside the image.
RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The image scaled down, keeping its shape, until it fits within
// max_width × max_height (averaging the pixels each one covers); the image
// itself when it already fits.
RgbaImage shrink_to_fit(const RgbaImage& image, std::uint32_t max_width, std::uint32_t max_height);

} // namespace lumivora::core
