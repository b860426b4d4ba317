/*
 * Answers point queries from two lists of rectangles in desktop coordinates, which set replaces
 * together. One mutex guards both lists, and the queries return copies, so a result stays valid
 * after a later set. Before the first set the lists are empty and each lookup finds nothing.
 */
#include "overlay_targets.hpp"

#include <algorithm>

namespace lumivora::core {

namespace {

// The right and bottom edges are exclusive: a rectangle at x 0 with width 1920 holds 1919 but not
// 1920, so a point on a shared border belongs to one neighbour only.
bool holds(const shell::DesktopRect& rect, std::int32_t x, std::int32_t y)
{
    return x >= rect.x && y >= rect.y && std::int64_t(x) < std::int64_t(rect.x) + rect.width
           && std::int64_t(y) < std::int64_t(rect.y) + rect.height;
}

} // namespace

std::optional<shell::DesktopRect> clip_to(const shell::DesktopRect& rect, const DesktopBounds& bounds)
{
    std::int64_t left = std::max<std::int64_t>(rect.x, bounds.x);
    std::int64_t top = std::max<std::int64_t>(rect.y, bounds.y);
    std::int64_t right
        = std::min<std::int64_t>(std::int64_t(rect.x) + rect.width, std::int64_t(bounds.x) + bounds.width);
    std::int64_t bottom
        = std::min<std::int64_t>(std::int64_t(rect.y) + rect.height, std::int64_t(bounds.y) + bounds.height);
    // Rectangles that merely touch the bounds, or have no area, count as not meeting.
    if (left >= right || top >= bottom)
        return std::nullopt;
    return shell::DesktopRect {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                               static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

void OverlayTargets::set(const DesktopBounds& bounds, const std::vector<shell::ScreenInfo>& monitors,
                         const std::vector<shell::DesktopRect>& windows)
{
    // Both lists are built before locking, so readers wait only for the moves. Clipping keeps the
    // given order, which window_at needs to find the topmost window first.
    std::vector<shell::DesktopRect> clipped;
    for (const auto& window : windows)
        if (auto inside = clip_to(window, bounds))
            clipped.push_back(*inside);
    std::vector<shell::DesktopRect> screens;
    for (const auto& monitor : monitors)
        screens.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
    std::lock_guard lock(m_mutex);
    m_windows = std::move(clipped);
    m_monitors = std::move(screens);
}

std::vector<shell::DesktopRect> OverlayTargets::windows() const
{
    std::lock_guard lock(m_mutex);
    return m_windows;
}

std::optional<shell::DesktopRect> OverlayTargets::window_at(std::int32_t x, std::int32_t y) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& window : m_windows)
        if (holds(window, x, y))
            return window;
    return std::nullopt;
}

std::optional<shell::DesktopRect> OverlayTargets::monitor_at(std::int32_t x, std::int32_t y) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& monitor : m_monitors)
        if (holds(monitor, x, y))
            return monitor;
    return std::nullopt;
}

} // namespace lumivora::core
