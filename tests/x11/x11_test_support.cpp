/*
 * Paints a root window with seeded noise and later checks captured RGBA pixels against it.
 * Painting records each raw pixel value and the visual's channel masks in a Canvas, so the
 * comparison needs no further talk with the server. Expected colours are worked out from those raw
 * values only when a capture is compared, and the first mismatch is reported along with the total.
 */
#include "x11_test_support.hpp"

#include <X11/Xutil.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace x11_test {
namespace {

// Shifts the mask and value down to bit 0, then scales by the mask's own maximum. The mask must be
// one unbroken run of set bits. With mask 0xf800 the shift is 11 and max is 31, so a field value
// of 16 gives 16 * 255 / 31 = 131.6, rounded to 132.
std::uint8_t channel(std::uint32_t raw, std::uint32_t mask)
{
    const int shift = std::countr_zero(mask);
    const double max = static_cast<double>(mask >> shift);
    const double value = static_cast<double>((raw & mask) >> shift);
    return static_cast<std::uint8_t>(std::lround(value * 255.0 / max));
}

} // namespace

std::array<std::uint8_t, 4> rgba_of(std::uint32_t raw, const Masks& masks)
{
    return {channel(raw, masks.red), channel(raw, masks.green), channel(raw, masks.blue), 255};
}

Canvas paint_noise(Display* display, std::uint64_t seed)
{
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const unsigned depth = static_cast<unsigned>(DefaultDepth(display, screen));
    Canvas canvas;
    canvas.width = static_cast<unsigned>(DisplayWidth(display, screen));
    canvas.height = static_cast<unsigned>(DisplayHeight(display, screen));
    canvas.masks = Masks {static_cast<std::uint32_t>(visual->red_mask), static_cast<std::uint32_t>(visual->green_mask),
                          static_cast<std::uint32_t>(visual->blue_mask)};
    // Bits outside the three channels are cleared from the noise, so padding bits are stored and
    // drawn as zero.
    const std::uint32_t all = canvas.masks.red | canvas.masks.green | canvas.masks.blue;

    // Passing 0 as the last argument lets Xlib work out bytes_per_line from the width and 32-bit
    // padding; the allocation size depends on it.
    XImage* image = XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, canvas.width, canvas.height, 32, 0);
    // XDestroyImage frees the data with free(), so it comes from malloc.
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * canvas.height));
    Noise noise(seed);
    canvas.raw.resize(std::size_t {canvas.width} * canvas.height);
    for (unsigned y = 0; y < canvas.height; ++y) {
        for (unsigned x = 0; x < canvas.width; ++x) {
            // One draw per pixel in row order, so the same seed, size and masks reproduce the same
            // canvas.
            const auto raw = static_cast<std::uint32_t>(noise.next()) & all;
            canvas.raw[std::size_t {y} * canvas.width + x] = raw;
            // XPutPixel applies the image's byte order and pixel size, so raw stays a plain
            // number.
            XPutPixel(image, static_cast<int>(x), static_cast<int>(y), raw);
        }
    }
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, canvas.width, canvas.height);
    XFreeGC(display, gc);
    XDestroyImage(image);
    // The server has drawn everything once the round trip returns.
    XSync(display, False);
    return canvas;
}

::testing::AssertionResult shows_canvas(const shell::RgbaBuffer& got, const Canvas& canvas, int x, int y,
                                        unsigned width, unsigned height)
{
    if (got.width != width || got.height != height) {
        return ::testing::AssertionFailure()
               << "size " << got.width << "x" << got.height << ", want " << width << "x" << height;
    }
    if (got.pixels.size() != std::size_t {width} * height * 4) {
        return ::testing::AssertionFailure() << "buffer holds " << got.pixels.size() << " bytes";
    }
    std::size_t wrong = 0;
    std::ostringstream first;
    for (unsigned row = 0; row < height; ++row) {
        for (unsigned col = 0; col < width; ++col) {
            // Widening to long before adding keeps negative positions negative: x = -3 and col = 1
            // give -2, which is outside, whereas int plus unsigned would wrap to a huge value.
            const long dx = long {x} + col;
            const long dy = long {y} + row;
            const bool inside = dx >= 0 && dy >= 0 && dx < long {canvas.width} && dy < long {canvas.height};
            const std::array<std::uint8_t, 4> want
                = inside ? canvas.rgba(static_cast<unsigned>(dx), static_cast<unsigned>(dy))
                         : std::array<std::uint8_t, 4> {0, 0, 0, 255};
            // Rows are tightly packed at 4 bytes per pixel; the size checks above keep this index
            // in range.
            const std::uint8_t* have = &got.pixels[(std::size_t {row} * width + col) * 4];
            if (have[0] != want[0] || have[1] != want[1] || have[2] != want[2] || have[3] != want[3]) {
                if (wrong == 0) {
                    first << "first at (" << col << "," << row << "): got " << int {have[0]} << "," << int {have[1]}
                          << "," << int {have[2]} << "," << int {have[3]} << " want " << int {want[0]} << ","
                          << int {want[1]} << "," << int {want[2]} << "," << int {want[3]};
                }
                ++wrong;
            }
        }
    }
    if (wrong != 0) {
        return ::testing::AssertionFailure() << wrong << " pixels differ; " << first.str();
    }
    return ::testing::AssertionSuccess();
}

} // namespace x11_test
