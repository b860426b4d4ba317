// A compositor's description of a screen copy is outside input: the frame
// is read only when its rows can hold its pixels and its size fits wl_shm,
// and every format we accept comes out as the same RGBA.

#include "shell/wayland/wayland_screens.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using shell::wayland::screencopy_detail::buffer_size;
using shell::wayland::screencopy_detail::Frame;
using shell::wayland::screencopy_detail::to_rgba;

// wl_shm format codes, as the protocol lists them.
constexpr std::uint32_t argb8888 = 0;
constexpr std::uint32_t xrgb8888 = 1;
constexpr std::uint32_t abgr8888 = 0x34324241;
constexpr std::uint32_t xbgr8888 = 0x34324258;

struct Pixel {
    std::uint8_t r, g, b;
};

// Noise, so that a swapped channel, row or column cannot go unseen.
std::vector<Pixel> noise(std::size_t count, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<Pixel> pixels(count);
    for (auto& p : pixels) {
        auto v = random();
        p = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
    }
    return pixels;
}

// The frame's memory as the compositor would fill it: little-endian 32-bit
// words, padding and alpha bytes set to junk that must not show.
std::vector<std::uint8_t> memory_of(const std::vector<Pixel>& picture, const Frame& frame)
{
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(frame.stride) * frame.height, 0x5a);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        std::uint32_t row = frame.y_inverted ? frame.height - 1 - y : y;
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const Pixel& p = picture[static_cast<std::size_t>(y) * frame.width + x];
            std::uint8_t* at = memory.data() + static_cast<std::size_t>(row) * frame.stride + x * 4;
            bool red_first = frame.format == abgr8888 || frame.format == xbgr8888;
            at[0] = red_first ? p.r : p.b;
            at[1] = p.g;
            at[2] = red_first ? p.b : p.r;
            at[3] = 0x17;
        }
    }
    return memory;
}

TEST(ScreencopyFrame, EveryFormatWeReadGivesTheSamePixels)
{
    struct Case {
        const char* name;
        Frame frame;
    };
    const Case cases[] = {
        {"ARGB8888, tight rows", {argb8888, 7, 5, 28, false}},
        {"XRGB8888, padded rows", {xrgb8888, 7, 5, 40, false}},
        {"ABGR8888, bottom row first", {abgr8888, 7, 5, 28, true}},
        {"XBGR8888, padded, bottom row first", {xbgr8888, 3, 9, 13, true}},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = noise(static_cast<std::size_t>(c.frame.width) * c.frame.height, seed++);
        const auto memory = memory_of(picture, c.frame);
        auto size = buffer_size(c.frame);
        ASSERT_TRUE(size.ok()) << size.error();
        ASSERT_EQ(*size, memory.size());
        auto image = to_rgba(memory, c.frame);
        ASSERT_TRUE(image.ok()) << image.error();
        ASSERT_EQ(image->width, c.frame.width);
        ASSERT_EQ(image->height, c.frame.height);
        for (std::size_t i = 0; i < picture.size(); ++i) {
            const std::uint8_t* out = &image->pixels[i * 4];
            ASSERT_EQ(out[0], picture[i].r) << "pixel " << i;
            ASSERT_EQ(out[1], picture[i].g) << "pixel " << i;
            ASSERT_EQ(out[2], picture[i].b) << "pixel " << i;
            ASSERT_EQ(out[3], 255) << "pixel " << i;
        }
    }
}

TEST(ScreencopyFrame, DescriptionsThatCannotBeReadAreRefusedBeforeAnyByteIs)
{
    struct Case {
        const char* name;
        Frame frame;
    };
    const Case cases[] = {
        {"rows shorter than their pixels", {xrgb8888, 100, 10, 396, false}},
        {"a stride that wraps when multiplied by 4", {xrgb8888, 0x40000001, 1, 4, false}},
        {"no pixels", {xrgb8888, 0, 10, 0, false}},
        {"no rows", {xrgb8888, 10, 0, 40, false}},
        {"a format we do not read", {0x36314752 /* RG16 */, 10, 10, 40, false}},
        {"more than wl_shm can address", {xrgb8888, 16384, 32768, 65536, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(buffer_size(c.frame).ok());
        // Whatever memory comes with it.
        std::vector<std::uint8_t> memory(1 << 16, 0);
        EXPECT_FALSE(to_rgba(memory, c.frame).ok());
    }
}

TEST(ScreencopyFrame, MemoryShorterThanTheFrameIsRefused)
{
    const Frame frame {xrgb8888, 8, 8, 32, false};
    std::vector<std::uint8_t> memory(32 * 8 - 1, 0);
    auto image = to_rgba(memory, frame);
    ASSERT_FALSE(image.ok());
    EXPECT_NE(image.error().find("needs 256 bytes"), std::string::npos) << image.error();
}

} // namespace
