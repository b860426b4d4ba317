#include "task_runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace shell {

TaskRuntime::TaskRuntime(std::chrono::milliseconds idle_linger) : m_linger(idle_linger) {}

TaskRuntime::~TaskRuntime()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
    // Workers stuck in a task cannot be interrupted; they are detached and
    // only touch the runtime again to say they ended, so wait for that.
    m_all_ended.wait(lock, [this] { return m_workers == 0; });
}

void TaskRuntime::spawn(Task task)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
    if (m_idle >= m_queue.size()) {
        m_wake.notify_one();
        return;
    }
    ++m_workers;
    std::thread([this] { worker_loop(); }).detach();
}

std::size_t TaskRuntime::workers() const
{
    std::lock_guard lock(m_mutex);
    return m_workers;
}

std::size_t TaskRuntime::idle_workers() const
{
    std::lock_guard lock(m_mutex);
    return m_idle;
}

void TaskRuntime::worker_loop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            ++m_idle;
            bool woke = m_wake.wait_for(lock, m_linger, [this] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            if (!woke || (m_stopping && m_queue.empty()))
                break;
        }
        Task task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            // A task's failure ends that task only.
            std::fprintf(stderr, "task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "task failed\n");
        }
        lock.lock();
    }
    --m_workers;
    if (m_workers == 0)
        m_all_ended.notify_all();
}

} // namespace shell
