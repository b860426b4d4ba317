#pragma once
// Counts attempts per key in a sliding window, so that password guessing is
// slowed down per user name and per client address.

#include "store.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace share {

class AttemptLimiter {
public:
    using Clock = std::chrono::steady_clock;

    AttemptLimiter(int limit, std::chrono::seconds window, std::size_t max_keys = 100000);

    // Zero when another attempt is allowed now; otherwise how long to wait.
    std::chrono::seconds wait_for(const std::string& key, Clock::time_point now);
    void add(const std::string& key, Clock::time_point now);
    void clear(const std::string& key);
    // New bounds apply from the next question on; recorded attempts stay.
    void set_limit(int limit, std::chrono::seconds window);

private:
    void trim(std::deque<Clock::time_point>& times, Clock::time_point now) const;

    int m_limit;
    std::chrono::seconds m_window;
    const std::size_t m_max_keys;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_attempts;
};

// One limit of the server: attempts counted in this process, or, once
// shared, in the records that every server behind the same database reads,
// so that spreading attempts over servers gains nothing. A store that cannot
// be asked does not stop requests: the failure is logged and the attempt
// allowed (the request then fails on the store itself).
class RateLimit {
public:
    RateLimit(std::string kind, int limit, std::chrono::seconds window);

    void share(SharedLimits* shared, std::function<void(const std::string&)> log_error);
    std::chrono::seconds wait_for(const std::string& key, AttemptLimiter::Clock::time_point now);
    void add(const std::string& key, AttemptLimiter::Clock::time_point now);
    void clear(const std::string& key);
    void set_limit(int limit, std::chrono::seconds window);

private:
    const std::string m_kind;
    AttemptLimiter m_memory;
    SharedLimits* m_shared = nullptr;
    std::function<void(const std::string&)> m_log_error;
    std::atomic<int> m_limit;
    std::atomic<std::int64_t> m_window_seconds;
};

} // namespace share
