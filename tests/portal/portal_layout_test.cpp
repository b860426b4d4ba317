// Cutting outputs out of the portal's picture at factors that are not the
// outputs' scales, without a bus: every output comes out at its physical
// size, and every pixel is one of the picture's pixels under it.

#include "portal_test_support.hpp"

#include "shell/wayland/portal_screenshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using portaltest::noise;
using shell::RgbaBuffer;
using shell::wayland::Output;
using shell::wayland::portal_detail::cut_output;

// The picture's pixels that lie under the output's pixel (x, y), widened by
// one on each side for the rounding of the part's edges.
bool comes_from_under(const RgbaBuffer& picture, double left, double top, double step_x, double step_y,
                      const RgbaBuffer& got, std::uint32_t x, std::uint32_t y)
{
    const auto first_x = static_cast<long>(std::floor(left + x * step_x)) - 1;
    const auto last_x = static_cast<long>(std::ceil(left + (x + 1) * step_x)) + 1;
    const auto first_y = static_cast<long>(std::floor(top + y * step_y)) - 1;
    const auto last_y = static_cast<long>(std::ceil(top + (y + 1) * step_y)) + 1;
    const auto* pixel = &got.pixels[(static_cast<std::size_t>(y) * got.width + x) * 4];
    for (long sy = std::max(0l, first_y); sy < std::min<long>(picture.height, last_y); ++sy) {
        for (long sx = std::max(0l, first_x); sx < std::min<long>(picture.width, last_x); ++sx) {
            const auto* candidate = &picture.pixels[(static_cast<std::size_t>(sy) * picture.width + sx) * 4];
            if (std::equal(candidate, candidate + 4, pixel)) {
                return true;
            }
        }
    }
    return false;
}

TEST(PortalLayout, OutputsAtOtherFactorsAreResampledFromTheirOwnPart)
{
    struct Case {
        const char* name;
        std::vector<Output> outputs;
        std::uint32_t picture_width;
        std::uint32_t picture_height;
    };
    // Output {name, x, y, logical width, logical height, width, height, scale}.
    const std::vector<Case> cases {
        {"scale 1 at factor 1.5", {{"A", 0, 0, 100, 60, 100, 60, 1}, {"B", 100, 0, 100, 60, 100, 60, 1}}, 300, 90},
        {"scale 2 at factor 1", {{"A", 0, 0, 80, 50, 160, 100, 2}, {"B", 80, 10, 40, 40, 40, 40, 1}}, 120, 50},
        {"scale 1 at factor 1.25, offset", {{"A", -40, 0, 40, 32, 40, 32, 1}, {"B", 0, 8, 64, 48, 64, 48, 1}}, 130, 70},
    };
    std::uint32_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = noise(c.picture_width, c.picture_height, ++seed);
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;
        for (const auto& o : c.outputs) {
            left = std::min(left, o.x);
            top = std::min(top, o.y);
            right = std::max(right, o.x + o.logical_width);
            bottom = std::max(bottom, o.y + o.logical_height);
        }
        const double factor_x = static_cast<double>(c.picture_width) / (right - left);
        const double factor_y = static_cast<double>(c.picture_height) / (bottom - top);
        for (const auto& o : c.outputs) {
            SCOPED_TRACE(o.name);
            auto got = cut_output(picture, c.outputs, o);
            ASSERT_TRUE(got.ok()) << got.error();
            ASSERT_EQ(got->width, o.width);
            ASSERT_EQ(got->height, o.height);
            const double step_x = o.logical_width * factor_x / o.width;
            const double step_y = o.logical_height * factor_y / o.height;
            std::size_t astray = 0;
            for (std::uint32_t y = 0; y < o.height; ++y) {
                for (std::uint32_t x = 0; x < o.width; ++x) {
                    astray += comes_from_under(picture, (o.x - left) * factor_x, (o.y - top) * factor_y, step_x, step_y,
                                               *got, x, y)
                                  ? 0
                                  : 1;
                }
            }
            EXPECT_EQ(astray, 0u) << "pixels that come from elsewhere in the picture";
        }
    }
}

} // namespace
