#include "rate_limiter.hpp"

namespace share {

AttemptLimiter::AttemptLimiter(int limit, std::chrono::seconds window, std::size_t max_keys)
    : m_limit(limit), m_window(window), m_max_keys(max_keys)
{
}

void AttemptLimiter::trim(std::deque<Clock::time_point>& times, Clock::time_point now) const
{
    while (!times.empty() && now - times.front() >= m_window) times.pop_front();
}

std::chrono::seconds AttemptLimiter::wait_for(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto it = m_attempts.find(key);
    if (it == m_attempts.end()) return std::chrono::seconds(0);
    trim(it->second, now);
    if (static_cast<int>(it->second.size()) < m_limit) return std::chrono::seconds(0);
    auto free_at = it->second.front() + m_window;
    auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
    return wait < std::chrono::seconds(1) ? std::chrono::seconds(1) : wait;
}

void AttemptLimiter::add(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_attempts.size() >= m_max_keys && !m_attempts.count(key)) {
        // Bounded memory: forget keys whose window has passed; if that frees
        // nothing, the oldest keys go.
        for (auto it = m_attempts.begin(); it != m_attempts.end();) {
            trim(it->second, now);
            it = it->second.empty() ? m_attempts.erase(it) : std::next(it);
        }
        while (m_attempts.size() >= m_max_keys) m_attempts.erase(m_attempts.begin());
    }
    auto& times = m_attempts[key];
    trim(times, now);
    times.push_back(now);
    while (static_cast<int>(times.size()) > m_limit) times.pop_front();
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

} // namespace share
