#pragma once
// The screens of the desktop and their pixels.

#include "image.hpp"
#include "result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// A screen in desktop coordinates (physical pixels; screens left of or above
// the primary one have negative coordinates).
struct ScreenInfo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string name;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    virtual Result<std::vector<ScreenInfo>> list_screens() = 0;
    // The screen's pixels, width × height of the screen, alpha 255.
    virtual Result<RgbaBuffer> capture(const ScreenInfo& screen) = 0;
};

} // namespace shell
