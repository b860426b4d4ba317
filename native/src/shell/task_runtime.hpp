#pragma once
// A multi-threaded task runtime. Workers are started on demand: when every
// worker is busy (possibly stuck in a network call without a time-out), a new
// task gets a new worker instead of waiting. Idle workers linger briefly and
// then end, so the runtime costs nothing while the program sits in the tray.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class TaskRuntime {
public:
    using Task = std::function<void()>;

    explicit TaskRuntime(std::chrono::milliseconds idle_linger = std::chrono::seconds(10));
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(Task task);

    // Number of worker threads alive right now, and of those waiting for
    // work (for tests and diagnostics).
    std::size_t workers() const;
    std::size_t idle_workers() const;

private:
    void worker_loop();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_all_ended;
    std::deque<Task> m_queue;
    std::size_t m_workers = 0;
    std::size_t m_idle = 0;
    bool m_stopping = false;
    std::chrono::milliseconds m_linger;
};

} // namespace shell
