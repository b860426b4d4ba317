#pragma once
// Helpers for the X11 capture tests: noise images painted onto a private
// Xvfb's root window, and comparison of captures against them.

#include "shell/image.hpp"
#include "../support/xvfb_server.hpp"

// gtest before Xlib: Xlib macros such as None clash with gtest names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace x11_test {

// splitmix64: cheap, deterministic, and every output looks unrelated to its
// neighbours, so any misplaced block of pixels shows.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t m_state;
};

struct Masks {
    std::uint32_t red = 0;
    std::uint32_t green = 0;
    std::uint32_t blue = 0;
};

// RGBA that a raw pixel value stands for, each channel rounded to nearest
// after scaling its mask's range to 0..255. Written with floating point so it
// does not share the code under test.
std::array<std::uint8_t, 4> rgba_of(std::uint32_t raw, const Masks& masks);

// An X client connection, closed on destruction.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Raw pixel values of the root window, as painted.
struct Canvas {
    unsigned width = 0;
    unsigned height = 0;
    Masks masks;
    std::vector<std::uint32_t> raw;

    std::array<std::uint8_t, 4> rgba(unsigned x, unsigned y) const
    {
        return rgba_of(raw[std::size_t {y} * width + x], masks);
    }
};

// Fills the whole root window with noise (every bit of every channel
// random), waits for the server to have done it, and returns what was drawn.
Canvas paint_noise(Display* display, std::uint64_t seed);

// Checks that `got` shows the canvas from desktop position (x, y): pixels
// inside the canvas match it, pixels outside are opaque black.
::testing::AssertionResult shows_canvas(const shell::RgbaBuffer& got, const Canvas& canvas, int x, int y,
                                        unsigned width, unsigned height);

} // namespace x11_test
