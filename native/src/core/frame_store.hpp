#pragma once
// The desktop image captured when the overlay opens, kept until the region
// command takes it.

#include "image.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace lumivora::core {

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

} // namespace lumivora::core
