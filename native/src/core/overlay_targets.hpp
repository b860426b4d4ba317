#pragma once
// What a click or Enter in the overlay picks instead of a dragged region: the
// window under the pointer or the monitor under it, as they were when the
// overlay opened (the overlay shows that moment).

#include "image.hpp"
#include "shell/screens.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace lumivora::core {

class OverlayTargets {
public:
    // Windows topmost first; each is clipped to the desktop, and those
    // wholly outside it are dropped.
    void set(const DesktopBounds& bounds, const std::vector<shell::ScreenInfo>& monitors,
             const std::vector<shell::DesktopRect>& windows);

    std::vector<shell::DesktopRect> windows() const;
    // The topmost window holding the point.
    std::optional<shell::DesktopRect> window_at(std::int32_t x, std::int32_t y) const;
    // The monitor holding the point; where monitors overlap (mirrored
    // outputs), the first listed.
    std::optional<shell::DesktopRect> monitor_at(std::int32_t x, std::int32_t y) const;

private:
    mutable std::mutex m_mutex;
    std::vector<shell::DesktopRect> m_windows;
    std::vector<shell::DesktopRect> m_monitors;
};

// The part of `rect` inside `bounds`; none when they do not meet.
std::optional<shell::DesktopRect> clip_to(const shell::DesktopRect& rect, const DesktopBounds& bounds);

} // namespace lumivora::core
