/*
 * Works on frames held as tightly packed rows of four bytes per pixel, alpha last, so a pixel's
 * offset is (row * width + column) * 4. Desktop coordinates may be negative, and desktop_bounds
 * supplies the origin and size that relate them to a frame. Placing a picture clips it to the
 * target, while cutting a block checks nothing and relies on its caller. No state is kept between
 * calls; only overlay_image changes an image it is given.
 */
#include "image.hpp"

#include <algorithm>
#include <climits>

namespace lumivora::core {

// Takes the extreme edges of the list: screens at x -1920 (width 1920) and x 0 (width 2560) give x
// -1920 and width 4480.
DesktopBounds desktop_bounds(const std::vector<shell::ScreenInfo>& screens)
{
    // Widened to 64 bits so that screens at the edges of the coordinate range
    // cannot overflow the sums.
    std::int64_t min_x = INT32_MAX, min_y = INT32_MAX, max_right = INT32_MIN, max_bottom = INT32_MIN;
    for (const auto& s : screens) {
        min_x = std::min<std::int64_t>(min_x, s.x);
        min_y = std::min<std::int64_t>(min_y, s.y);
        max_right = std::max<std::int64_t>(max_right, std::int64_t(s.x) + s.width);
        max_bottom = std::max<std::int64_t>(max_bottom, std::int64_t(s.y) + s.height);
    }
    return DesktopBounds {static_cast<std::int32_t>(min_x), static_cast<std::int32_t>(min_y),
                          static_cast<std::int32_t>(max_right - min_x), static_cast<std::int32_t>(max_bottom - min_y)};
}

void overlay_image(RgbaImage& target, const RgbaImage& image, std::int64_t x, std::int64_t y)
{
    // The visible part in target coordinates. With x = -10 and an image 100 wide, it runs from
    // column 0 to at most 90, and reading starts at image column 10.
    std::int64_t left = std::max<std::int64_t>(0, x);
    std::int64_t top = std::max<std::int64_t>(0, y);
    std::int64_t right = std::min<std::int64_t>(target.width, x + image.width);
    std::int64_t bottom = std::min<std::int64_t>(target.height, y + image.height);
    if (left >= right || top >= bottom)
        return;
    for (std::int64_t row = top; row < bottom; ++row) {
        const std::uint8_t* in = image.pixels.data() + ((row - y) * image.width + (left - x)) * 4;
        std::uint8_t* out = target.pixels.data() + (row * target.width + left) * 4;
        for (std::int64_t column = left; column < right; ++column, in += 4, out += 4) {
            unsigned a = in[3];
            if (a == 255) {
                std::copy(in, in + 4, out);
            } else if (a != 0) {
                // The target's share is what the new pixel lets through. Alpha 128 over an opaque
                // pixel gives back 127 and alpha 255, so colour 200 over 100 becomes 38300 / 255 =
                // 150. As a is not 0 here, the division by alpha is never by zero.
                unsigned back = out[3] * (255 - a) / 255;
                unsigned alpha = a + back;
                for (int c = 0; c < 3; ++c)
                    out[c] = static_cast<std::uint8_t>((in[c] * a + out[c] * back) / alpha);
                out[3] = static_cast<std::uint8_t>(alpha);
            }
        }
    }
}

// Mirrored screens give false even if each fills the bounds, since the list must hold exactly one.
bool is_whole_desktop(const std::vector<shell::ScreenInfo>& screens, const DesktopBounds& bounds)
{
    return screens.size() == 1 && screens[0].x == bounds.x && screens[0].y == bounds.y
           && screens[0].width == static_cast<std::uint32_t>(bounds.width)
           && screens[0].height == static_cast<std::uint32_t>(bounds.height);
}

RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height)
{
    RgbaImage block;
    block.width = width;
    block.height = height;
    // Widening before multiplying keeps the byte count from wrapping at 32 bits.
    block.pixels.resize(static_cast<size_t>(width) * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* from = image.pixels.data() + ((static_cast<size_t>(y) + row) * image.width + x) * 4;
        std::copy(from, from + static_cast<size_t>(width) * 4,
                  block.pixels.data() + static_cast<size_t>(row) * width * 4);
    }
    return block;
}

RgbaImage shrink_to_fit(const RgbaImage& image, std::uint32_t max_width, std::uint32_t max_height)
{
    if (image.width <= max_width && image.height <= max_height)
        return image;
    // The one scale that fits both sides, so the picture keeps its shape.
    double scale = std::min(double(max_width) / image.width, double(max_height) / image.height);
    RgbaImage out;
    // Rounded to nearest, but at least 1: 4000 × 2 fitted to 200 × 200 has scale 0.05, and its
    // height of 0.1 would otherwise vanish.
    out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.width * scale + 0.5));
    out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.height * scale + 0.5));
    out.width = std::min(out.width, max_width);
    out.height = std::min(out.height, max_height);
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
    // Each output pixel is the mean of the source block it covers: no
    // source pixel is skipped, so thin lines and text stay visible.
    for (std::uint32_t oy = 0; oy < out.height; ++oy) {
        // Each block ends where the next begins: 5 rows shrunk to 2 give rows 0-1 and 2-4.
        std::uint64_t y0 = std::uint64_t(oy) * image.height / out.height;
        std::uint64_t y1 = std::max(y0 + 1, std::uint64_t(oy + 1) * image.height / out.height);
        for (std::uint32_t ox = 0; ox < out.width; ++ox) {
            std::uint64_t x0 = std::uint64_t(ox) * image.width / out.width;
            std::uint64_t x1 = std::max(x0 + 1, std::uint64_t(ox + 1) * image.width / out.width);
            std::uint64_t sum[4] = {0, 0, 0, 0};
            for (std::uint64_t y = y0; y < y1; ++y) {
                const std::uint8_t* in = image.pixels.data() + (y * image.width + x0) * 4;
                for (std::uint64_t x = x0; x < x1; ++x, in += 4)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += in[c];
            }
            // Adding half the count rounds the mean to nearest: a sum of 7 over 4 pixels gives 2,
            // not 1.
            std::uint64_t count = (y1 - y0) * (x1 - x0);
            std::uint8_t* to = out.pixels.data() + (static_cast<size_t>(oy) * out.width + ox) * 4;
            for (int c = 0; c < 4; ++c)
                to[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return out;
}

} // namespace lumivora::core
