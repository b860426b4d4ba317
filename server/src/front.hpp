#pragma once
// The accept path. A connection waits here, holding no serving thread, until
// its request head (and a small body, or the first part of a large one) has
// arrived; only then does a serving thread take it. Slow and oversized heads,
// and clients holding too many connections, are answered here and dropped, so
// a few slow clients cannot take every serving thread.

#include "result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Stream;
}

namespace share {

struct FrontLimits {
    std::chrono::milliseconds head_deadline {10000}; // from accept to the end of the head (and early body)
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_header_lines = 100;
    // Body bytes that must be waiting before a thread takes the request: all
    // of a smaller body, this much of a larger one.
    std::size_t early_body_bytes = 16 * 1024;
    // A declared body beyond what any endpoint takes is handed over at once:
    // it is refused from its headers alone, without waiting for bytes.
    std::size_t max_body_bytes = std::size_t(-1);
    std::size_t max_connections_per_address = 16;
    std::size_t max_connections = 2048; // open at once, waiting or served
    std::chrono::milliseconds read_timeout {10000};
    std::chrono::milliseconds write_timeout {30000};
    // After a thread has taken a request, the body must keep arriving at
    // this average rate (after a grace of one read time-out).
    std::size_t min_body_bytes_per_second = 8 * 1024;
    int threads = 32;
};

// What the first bytes of a connection show.
struct HeadState {
    enum Kind { wait, ready, refuse } kind = wait;
    int status = 0;     // with refuse
    std::string reason; // with refuse
};

// Judges the bytes received so far on a connection (never consumed) against
// the limits. Pure, so that it can be tested and fuzzed on its own.
HeadState inspect_request_start(std::string_view received, const FrontLimits& limits);

class Front {
public:
    // Serves one request on a stream; the front closes the connection after.
    using Serve = std::function<void(httplib::Stream&)>;
    // Whether connections from this address are exempt from the per-address
    // cap (a trusted proxy carries many clients).
    using Exempt = std::function<bool(const std::string&)>;
    using Log = std::function<void(const std::string&)>;

    Front(FrontLimits limits, Serve serve, Exempt exempt, Log log);
    ~Front();
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    // Binds and listens; returns the port (useful with port 0).
    Result<int> bind(const std::string& host, int port);
    // Serves until stop(); requests already taken by a thread finish first.
    bool run();
    void stop();

private:
    struct Waiting {
        std::string address;
        int port = 0;
        std::chrono::steady_clock::time_point deadline;     // for the whole head
        std::chrono::steady_clock::time_point silent_until; // a read time-out after the last new byte
        std::size_t seen = 0;
    };

    void accept_all();
    // `peer_closed`: the client will send nothing more.
    void inspect(int fd, bool peer_closed = false);
    void refuse(int fd, int status, const std::string& reason);
    void forget(int fd);
    void release_address(const std::string& address);
    void worker();

    FrontLimits m_limits;
    Serve m_serve;
    Exempt m_exempt;
    Log m_log;
    int m_listen_fd = -1;
    int m_epoll_fd = -1;
    int m_wake_fd = -1;
    std::string m_local_ip;
    int m_local_port = 0;
    std::map<int, Waiting> m_waiting;
    // Out of descriptors, accepting pauses a moment instead of spinning.
    bool m_accept_paused = false;
    std::chrono::steady_clock::time_point m_accept_resume;
    std::vector<char> m_peek;

    std::mutex m_mutex; // guards what follows
    std::condition_variable m_ready;
    struct Taken {
        int fd;
        std::string address;
        int port;
        std::chrono::steady_clock::time_point accepted;
    };
    std::deque<Taken> m_queue;
    std::map<std::string, std::size_t> m_per_address;
    std::size_t m_open = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    std::atomic<bool> m_served {false}; // a request ended since the last look
};

} // namespace share
