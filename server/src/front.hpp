#pragma once
// The accept path. A connection waits here, holding no serving thread, until
// its whole request (head and body) has arrived; only then does a serving
// thread take it. Slow and oversized heads, bodies that arrive too slowly,
// framing that is wrong, and clients holding too many connections, are
// answered here and dropped, so slow clients cannot take serving threads.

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
    // Body bytes that must arrive within the head's deadline: all of a
    // smaller body, this much of a larger one; the rest is held to the
    // minimum rate below.
    std::size_t early_body_bytes = 16 * 1024;
    // A declared body beyond what any endpoint takes is handed over at once:
    // it is refused from its headers alone, without waiting for bytes.
    std::size_t max_body_bytes = std::size_t(-1);
    // Request bytes held for all waiting connections together; beyond it,
    // a connection past its head and early body is not read (the client
    // waits) until requests under way free some. 0: the larger of 64 MiB and
    // four of the largest bodies.
    std::size_t max_buffered_bytes = 0;
    std::size_t max_connections_per_address = 16;
    std::size_t max_connections = 2048; // open at once, waiting or served
    std::chrono::milliseconds read_timeout {10000};
    std::chrono::milliseconds write_timeout {30000};
    // Once the head is in, the body must keep arriving at this average rate
    // (after a grace of one read time-out); answers are held to it too.
    std::size_t min_body_bytes_per_second = 8 * 1024;
    int threads = 32;
};

// What the bytes of a connection received so far show.
struct HeadState {
    // wait: more is to come; ready: the whole request is here (or its
    // declared body is refused from the head alone); refuse: answer `status`.
    enum Kind { wait, ready, refuse } kind = wait;
    int status = 0;             // with refuse
    std::string reason;         // with refuse
    std::size_t head_bytes = 0; // once the head is complete: its length, empty line included
    std::size_t body_bytes = 0; // body bytes received so far (chunked: framing included)
    std::size_t wanted = 0;     // with a declared length: the bytes of the whole request
    // The client waits for "100 Continue" before it sends its body; the
    // Expect line (offset and length in the head) is cut before a serving
    // thread sees the request, since the front has answered it.
    bool send_continue = false;
    std::size_t expect_at = 0;
    std::size_t expect_length = 0;
};

// Where a chunked body's scan stopped: the offset (from the body's start) of
// the next chunk-size line, and the data bytes of the chunks before it. The
// front keeps one per connection, so that each new part of a body is scanned
// once.
struct ChunkScan {
    std::size_t at = 0;
    std::size_t data = 0;
};

// Judges the bytes received so far on a connection against the limits and
// the framing rules (request line, header lines, Content-Length, chunked
// framing). Pure, so that it can be tested and fuzzed on its own; `scan`
// carries a chunked body's progress from one call to the next (it must only
// ever see the same bytes, grown).
HeadState inspect_request_start(std::string_view received, const FrontLimits& limits, ChunkScan* scan = nullptr);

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
        std::chrono::steady_clock::time_point accepted;
        std::chrono::steady_clock::time_point deadline;     // for the head and early body
        std::chrono::steady_clock::time_point silent_until; // a read time-out after the last new byte
        std::chrono::steady_clock::time_point body_start;   // when the head was complete (the rate's start)
        bool head_done = false;
        bool early_done = false; // the head and early body are in: the deadline is met
        bool continued = false;  // "100 Continue" sent
        bool paused = false;     // not read for want of buffer room
        std::chrono::steady_clock::time_point paused_at;
        std::string received;
        std::size_t charged = 0; // of m_buffered
        HeadState state;
        ChunkScan chunks;
    };

    void accept_all();
    // Reads what has arrived, judges it, and hands over a complete request.
    void inspect(int fd);
    void check_times(std::chrono::steady_clock::time_point now);
    void resume_paused();
    // Drops the connection that has waited longest, to make room; false
    // when every open connection is being served.
    bool evict_oldest_waiting();
    void refuse(int fd, int status, const std::string& reason);
    void forget(int fd);
    void release_address(const std::string& address);
    void worker();
    std::size_t buffer_budget() const;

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
    std::deque<int> m_paused;
    int m_overdraft = -1; // the one connection reading beyond the budget
    // Bytes held in request buffers, waiting or being served; freed by the
    // serving threads as well, which then wake the loop (m_resume_fd).
    std::atomic<std::size_t> m_buffered {0};
    int m_resume_fd = -1;

    std::mutex m_mutex; // guards what follows
    std::condition_variable m_ready;
    struct Taken {
        int fd;
        std::string address;
        int port;
        std::string request; // the request's bytes, as received
        std::size_t charged; // of m_buffered
    };
    std::deque<Taken> m_queue;
    std::map<std::string, std::size_t> m_per_address;
    std::size_t m_open = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    std::atomic<bool> m_served {false}; // a request ended since the last look
};

} // namespace share
