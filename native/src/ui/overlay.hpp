#pragma once
// The desktop image captured when the overlay opens, kept until a region
// command cuts a rectangle out of it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace lumivora::ui {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // R, G, B, A per pixel, rows top to bottom
};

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

} // namespace lumivora::ui
