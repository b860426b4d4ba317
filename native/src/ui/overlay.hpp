#pragma once
// The overlay: the desktop image captured when it opens (FrameStore), the
// rectangle it covers (DesktopBounds), and opening and closing its window.

#include "shell/app.hpp"
#include "shell/image.hpp"
#include "shell/screens.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace lumivora::ui {

using RgbaImage = shell::RgbaBuffer;

inline constexpr const char* overlay_label = "overlay";

struct StoredFrame {
    RgbaImage image;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
};

class FrameStore {
public:
    // Holding the lock across take and the work on the frame keeps a capture
    // that finishes meanwhile from storing until the work is done.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

    void replace(StoredFrame frame)
    {
        std::lock_guard guard(m_mutex);
        m_frame = std::move(frame);
    }

    // The same, for a caller that holds the lock already.
    void replace(const std::unique_lock<std::mutex>&, StoredFrame frame) { m_frame = std::move(frame); }

    // A copy of the stored frame, which stays stored.
    std::optional<StoredFrame> copy(const std::unique_lock<std::mutex>&) const { return m_frame; }

    std::optional<StoredFrame> take(const std::unique_lock<std::mutex>&)
    {
        std::optional<StoredFrame> frame = std::move(m_frame);
        m_frame.reset();
        return frame;
    }

private:
    std::mutex m_mutex;
    std::optional<StoredFrame> m_frame;
};

struct DesktopBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The bounding rectangle of all screens (the list must not be empty).
DesktopBounds desktop_bounds(const std::vector<shell::ScreenInfo>& screens);

// One image of the whole bounding rectangle, each screen drawn at its offset
// from the rectangle's top-left corner; uncovered parts stay transparent black.
shell::Result<RgbaImage> capture_desktop(shell::ScreenSource& source, const std::vector<shell::ScreenInfo>& screens,
                                         const DesktopBounds& bounds);

// Draws `image` onto `target` with its top-left corner at (x, y), clipping
// whatever falls outside; source-over compositing.
void overlay_image(RgbaImage& target, const RgbaImage& image, std::int64_t x, std::int64_t y);

// Has the shell keep an overlay window ready, its page loaded, so that
// opening one only needs the capture.
void prepare_overlay_window(const shell::AppHandle& app);

// Opens the overlay over the whole desktop with a fresh capture behind it.
// Every failure is logged and swallowed.
void create_overlay(const shell::AppHandle& app, FrameStore& store);

// Asks the overlay window, if any, to close.
shell::Status force_close_overlay(const shell::AppHandle& app);

// The body of the Ctrl+Alt+X handler.
void close_overlay_by_shortcut(const shell::AppHandle& app);

} // namespace lumivora::ui
