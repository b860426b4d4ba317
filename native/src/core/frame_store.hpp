#pragma once
// The desktop image captured when an overlay opens, kept until the region
// command takes it. Every overlay's capture has a ticket: a frame is stored
// only while its ticket is the newest, so a new overlay never shows or saves
// what an older one left, and a capture that finishes late cannot overwrite
// a newer one.

#include "image.hpp"

#include <condition_variable>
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
    using Ticket = std::uint64_t;

    // A new overlay's capture begins: whatever an earlier one left is
    // dropped, and readers wait until this capture has finished.
    Ticket begin()
    {
        std::lock_guard guard(m_mutex);
        m_frame.reset();
        m_pending = true;
        return ++m_ticket;
    }

    // The capture of `ticket` is over, with its frame or, when it failed,
    // with none. A capture that a newer one has replaced stores nothing.
    void finish(Ticket ticket, std::optional<StoredFrame> frame)
    {
        {
            std::lock_guard guard(m_mutex);
            if (ticket != m_ticket)
                return;
            m_frame = std::move(frame);
            m_pending = false;
        }
        m_finished.notify_all();
    }

    // Drops the frame of a closed overlay, unless a newer one has begun;
    // its capture, if still running, will store nothing either.
    void discard(Ticket ticket)
    {
        {
            std::lock_guard guard(m_mutex);
            if (ticket != m_ticket)
                return;
            ++m_ticket;
            m_frame.reset();
            m_pending = false;
        }
        m_finished.notify_all();
    }

    // A whole capture at once: begin and finish.
    Ticket replace(StoredFrame frame)
    {
        Ticket ticket = begin();
        finish(ticket, std::move(frame));
        return ticket;
    }

    // A copy of the newest frame, which stays stored; waits while its
    // capture is still running, so that a selection made meanwhile gets it.
    std::optional<StoredFrame> copy()
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [this] { return !m_pending; });
        return m_frame;
    }

    // The same, but the frame is taken: each is used once.
    std::optional<StoredFrame> take()
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [this] { return !m_pending; });
        std::optional<StoredFrame> frame = std::move(m_frame);
        m_frame.reset();
        return frame;
    }

    Ticket newest() const
    {
        std::lock_guard guard(m_mutex);
        return m_ticket;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    Ticket m_ticket = 0;
    bool m_pending = false;
    std::optional<StoredFrame> m_frame;
};

} // namespace lumivora::core
