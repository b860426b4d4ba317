/*
 * Limits how often something may be tried per key within a sliding time window. AttemptLimiter
 * keeps the recent attempt times for each key in memory behind one mutex, while RateLimit uses it
 * until share() supplies a non-null SharedLimits, which then takes over the counting. Asking and
 * recording are separate steps: wait_for() reports the delay without counting anything, so a
 * caller must also call add() for an attempt to count.
 */
#include "rate_limiter.hpp"

namespace share {

AttemptLimiter::AttemptLimiter(int limit, std::chrono::seconds window, std::size_t max_keys)
    : m_limit(limit), m_window(window), m_max_keys(max_keys)
{}

// Callers hold m_mutex. Times are appended in order, so the scan can stop at the first one still
// inside the window; one exactly m_window old has expired.
void AttemptLimiter::trim(std::deque<Clock::time_point>& times, Clock::time_point now) const
{
    while (!times.empty() && now - times.front() >= m_window)
        times.pop_front();
}

std::chrono::seconds AttemptLimiter::wait_for(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto it = m_attempts.find(key);
    if (it == m_attempts.end())
        return std::chrono::seconds(0);
    trim(it->second, now);
    if (static_cast<int>(it->second.size()) < m_limit)
        return std::chrono::seconds(0);
    // A slot frees when the oldest kept attempt expires. With limit 3, a 60 s window and attempts
    // at 0, 10 and 20 s, asking at 45.2 s leaves 14.8 s, rounded up to 15 so that a caller waiting
    // that long isn't early.
    auto free_at = it->second.front() + m_window;
    auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
    return wait < std::chrono::seconds(1) ? std::chrono::seconds(1) : wait;
}

void AttemptLimiter::add(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    // A key already present adds no entry, so it skips the sweep even when the map is full.
    if (m_attempts.size() >= m_max_keys && !m_attempts.count(key)) {
        // Bounded memory: forget keys whose window has passed; if that frees
        // nothing, the oldest keys go.
        for (auto it = m_attempts.begin(); it != m_attempts.end();) {
            trim(it->second, now);
            it = it->second.empty() ? m_attempts.erase(it) : std::next(it);
        }
        while (m_attempts.size() >= m_max_keys)
            m_attempts.erase(m_attempts.begin());
    }
    auto& times = m_attempts[key];
    trim(times, now);
    times.push_back(now);
    // Only the newest m_limit times are kept, so attempts made while blocked push the wait further
    // out.
    while (static_cast<int>(times.size()) > m_limit)
        times.pop_front();
}

void AttemptLimiter::set_limit(int limit, std::chrono::seconds window)
{
    std::lock_guard lock(m_mutex);
    m_limit = limit;
    m_window = window;
}

void AttemptLimiter::clear(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_attempts.erase(key);
}

RateLimit::RateLimit(std::string kind, int limit, std::chrono::seconds window)
    : m_kind(std::move(kind)), m_memory(limit, window), m_limit(limit), m_window_seconds(window.count())
{}

// log_error must be callable: an empty std::function would throw when a shared call fails.
void RateLimit::share(SharedLimits* shared, std::function<void(const std::string&)> log_error)
{
    m_shared = shared;
    m_log_error = std::move(log_error);
}

std::chrono::seconds RateLimit::wait_for(const std::string& key, AttemptLimiter::Clock::time_point now)
{
    if (!m_shared)
        return m_memory.wait_for(key, now);
    auto wait = m_shared->attempt_wait(m_kind, key, m_limit.load(), m_window_seconds.load());
    if (!wait) {
        m_log_error("error: " + wait.error());
        // A failed lookup counts as no wait, so an error in the shared store doesn't block the
        // caller.
        return std::chrono::seconds(0);
    }
    return std::chrono::seconds(*wait);
}

void RateLimit::add(const std::string& key, AttemptLimiter::Clock::time_point now)
{
    if (!m_shared)
        return m_memory.add(key, now);
    if (auto status = m_shared->add_attempt(m_kind, key, m_window_seconds.load()); !status)
        m_log_error("error: " + status.error());
}

void RateLimit::clear(const std::string& key)
{
    if (!m_shared)
        return m_memory.clear(key);
    if (auto status = m_shared->clear_attempts(m_kind, key); !status)
        m_log_error("error: " + status.error());
}

void RateLimit::set_limit(int limit, std::chrono::seconds window)
{
    // The shared path reads these two members on each call, while m_memory holds its own copies,
    // so both need updating.
    m_limit = limit;
    m_window_seconds = window.count();
    m_memory.set_limit(limit, window);
}

} // namespace share
