#include "front.hpp"

#include "client_address.hpp"
#include "text.hpp"
#include "lumivora/files.hpp"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace share {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals_prefix(std::string_view line, std::string_view name)
{
    if (line.size() < name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return true;
}

std::string address_text(const sockaddr_storage& addr, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
        // Mapped IPv4 addresses count as the IPv4 address they are.
        std::string_view v(text);
        if (v.rfind("::ffff:", 0) == 0 && v.find('.') != std::string_view::npos)
            return std::string(v.substr(7));
    }
    return text;
}

// A socket stream whose reads keep to a minimum rate: a client that sends
// its body a byte at a time loses the connection instead of holding a
// serving thread for ever.
class GuardedStream final : public httplib::Stream {
public:
    GuardedStream(int fd, std::string ip, int port, std::string local_ip, int local_port, const FrontLimits& limits)
        : m_fd(fd),
          m_ip(std::move(ip)),
          m_port(port),
          m_local_ip(std::move(local_ip)),
          m_local_port(local_port),
          m_limits(limits),
          m_start(Clock::now())
    {}

    bool is_readable() const override { return m_pos < m_len || wait_for(POLLIN, m_limits.read_timeout); }
    bool is_writable() const override { return wait_for(POLLOUT, m_limits.write_timeout); }

    ssize_t read(char* ptr, std::size_t size) override
    {
        if (m_pos == m_len) {
            // The time allowed so far: a grace, then the minimum rate.
            auto allowed = m_limits.read_timeout
                           + std::chrono::milliseconds(m_consumed * 1000
                                                       / std::max<std::size_t>(m_limits.min_body_bytes_per_second, 1));
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_start + allowed - Clock::now());
            if (left.count() <= 0 || !wait_for(POLLIN, std::min(left, m_limits.read_timeout)))
                return -1;
            ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
            if (n <= 0)
                return n;
            m_pos = 0;
            m_len = static_cast<std::size_t>(n);
            m_consumed += m_len;
        }
        std::size_t n = std::min(size, m_len - m_pos);
        std::memcpy(ptr, m_buffer + m_pos, n);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }

    // Answers are held to the same minimum rate, so that a client reading a
    // large image a byte at a time does not keep its thread either.
    ssize_t write(const char* ptr, std::size_t size) override
    {
        const auto now = Clock::now();
        if (m_written == 0)
            m_write_start = now;
        auto allowed = m_limits.write_timeout
                       + std::chrono::milliseconds(m_written * 1000
                                                   / std::max<std::size_t>(m_limits.min_body_bytes_per_second, 1));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_write_start + allowed - now);
        if (left.count() <= 0 || !wait_for(POLLOUT, std::min(left, m_limits.write_timeout)))
            return -1;
        ssize_t n = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
        if (n > 0)
            m_written += static_cast<std::size_t>(n);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_ip;
        port = m_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_local_ip;
        port = m_local_port;
    }
    socket_t socket() const override { return m_fd; }

private:
    bool wait_for(short events, std::chrono::milliseconds timeout) const
    {
        pollfd p {m_fd, events, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        return rc > 0;
    }

    int m_fd;
    std::string m_ip;
    int m_port;
    std::string m_local_ip;
    int m_local_port;
    const FrontLimits& m_limits;
    Clock::time_point m_start;
    std::size_t m_consumed = 0;
    std::size_t m_written = 0;
    Clock::time_point m_write_start;
    char m_buffer[16 * 1024];
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

void close_socket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace

HeadState inspect_request_start(std::string_view received, const FrontLimits& limits)
{
    auto refuse = [](int status, std::string reason) {
        return HeadState {HeadState::refuse, status, std::move(reason)};
    };
    // The head ends at the first empty line; the library takes bare line
    // feeds inside it, so lines are counted by their line feeds.
    std::size_t end = received.find("\n\r\n");
    std::string_view head = end == std::string_view::npos ? received : received.substr(0, end + 3);
    if (head.size() > limits.max_head_bytes)
        return refuse(431, "the request head exceeds " + std::to_string(limits.max_head_bytes) + " bytes");
    std::size_t lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    // The request line and the empty line (once there) are not header lines.
    if (lines > limits.max_header_lines + (end == std::string_view::npos ? 1 : 2))
        return refuse(431, "the request has more than " + std::to_string(limits.max_header_lines) + " header lines");
    if (end == std::string_view::npos)
        return {};

    std::size_t body_length = 0;
    bool chunked = false;
    bool expect = false;
    std::size_t pos = head.find('\n') + 1;
    while (pos < head.size()) {
        std::size_t next = head.find('\n', pos);
        std::string_view line = head.substr(pos, next - pos);
        pos = next + 1;
        if (iequals_prefix(line, "content-length:")) {
            const std::string value = trim(line.substr(15), " \t\r");
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return refuse(400, "malformed Content-Length");
            body_length = std::stoull(value);
        } else if (iequals_prefix(line, "transfer-encoding:")) {
            chunked = true;
        } else if (iequals_prefix(line, "expect:")) {
            // Such a client sends its body only once asked to; the serving
            // thread asks, and the minimum rate then holds.
            expect = true;
        }
    }
    if (expect)
        return {HeadState::ready, 0, {}};
    std::string_view body = received.substr(head.size());
    if (chunked) {
        bool ended = body.size() >= 5 && body.substr(body.size() - 5) == "0\r\n\r\n";
        if (ended || body.size() >= limits.early_body_bytes)
            return {HeadState::ready, 0, {}};
        return {};
    }
    if (body_length > limits.max_body_bytes || body.size() >= std::min(body_length, limits.early_body_bytes))
        return {HeadState::ready, 0, {}};
    return {};
}

Front::Front(FrontLimits limits, Serve serve, Exempt exempt, Log log)
    : m_limits(limits),
      m_serve(std::move(serve)),
      m_exempt(std::move(exempt)),
      m_log(std::move(log)),
      m_peek(limits.max_head_bytes + limits.early_body_bytes + 1)
{
    // Made here, so that stop() may come before run() has started.
    m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Front::~Front()
{
    for (auto& [fd, w] : m_waiting)
        ::close(fd);
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    if (m_epoll_fd >= 0)
        ::close(m_epoll_fd);
    if (m_wake_fd >= 0)
        ::close(m_wake_fd);
}

Result<int> Front::bind(const std::string& host, int port)
{
    sockaddr_storage addr {};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        return fail("cannot listen on " + host + " (not an IP address)");
    }
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("cannot create a socket: " + lumivora::common::error_text(errno));
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server share the
    // port silently instead of failing to start.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (addr.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return fail("cannot listen on " + host + ":" + std::to_string(port)
                    + " (in use, or not an address of this machine)");
    }
    sockaddr_storage bound {};
    socklen_t bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    m_local_ip = address_text(bound, m_local_port);
    m_listen_fd = fd;
    return m_local_port;
}

bool Front::run()
{
    if (m_listen_fd < 0 || m_epoll_fd < 0 || m_wake_fd < 0)
        return false;
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = m_listen_fd;
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_listen_fd, &ev);
    ev.data.fd = m_wake_fd;
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_wake_fd, &ev);
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return true;
        for (int i = 0; i < m_limits.threads; ++i)
            m_workers.emplace_back([this] { worker(); });
    }

    auto last_trim = Clock::now();
    bool busy_since_trim = false;
    epoll_event events[128];
    while (true) {
        int n = ::epoll_wait(m_epoll_fd, events, 128, 250);
        if (n < 0 && errno != EINTR)
            break;
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == m_wake_fd)
                stop = true;
            else if (fd == m_listen_fd)
                accept_all();
            else if (m_waiting.count(fd))
                inspect(fd, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        }
        if (stop)
            break;
        const auto now = Clock::now();
        if (m_accept_paused && now >= m_accept_resume) {
            m_accept_paused = false;
            epoll_event listen_ev {};
            listen_ev.events = EPOLLIN;
            listen_ev.data.fd = m_listen_fd;
            ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_listen_fd, &listen_ev);
        }
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            int fd = it->first;
            ++it;
            const Waiting& w = m_waiting.at(fd);
            if (w.deadline <= now) {
                refuse(fd, 408,
                       "the request did not arrive within " + std::to_string(m_limits.head_deadline.count() / 1000)
                           + " seconds");
            } else if (w.silent_until <= now) {
                refuse(fd, 408,
                       "the client stayed silent for " + std::to_string(m_limits.read_timeout.count() / 1000)
                           + " seconds");
            }
        }
        busy_since_trim = busy_since_trim || n > 0 || m_served.exchange(false);
        // Abusive requests leave freed memory in the allocator's arenas;
        // handing it back keeps the resident size near idle.
        if (busy_since_trim && now - last_trim > std::chrono::seconds(2)) {
            ::malloc_trim(0);
            last_trim = now;
            busy_since_trim = false;
        }
    }

    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        int fd = it->first;
        ++it;
        forget(fd);
        close_socket(fd);
    }
    ::close(m_listen_fd);
    m_listen_fd = -1;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (auto& t : m_workers)
        t.join();
    m_workers.clear();
    return true;
}

void Front::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    if (m_wake_fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wake_fd, &one, sizeof one);
    }
}

void Front::accept_all()
{
    while (true) {
        sockaddr_storage addr {};
        socklen_t length = sizeof addr;
        int fd = ::accept4(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listening socket stays readable: watching it now would
                // spin. The rest wait in the backlog.
                ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, m_listen_fd, nullptr);
                m_accept_paused = true;
                m_accept_resume = Clock::now() + std::chrono::milliseconds(200);
            }
            return;
        }
        int port = 0;
        std::string address = address_text(addr, port);
        const std::string key = limit_key(address);
        bool too_many = false;
        bool full = false;
        {
            std::lock_guard lock(m_mutex);
            std::size_t& count = m_per_address[key];
            full = m_open >= m_limits.max_connections;
            too_many = !m_exempt(address) && count >= m_limits.max_connections_per_address;
            if (!full && !too_many) {
                ++count;
                ++m_open;
            } else if (count == 0) {
                m_per_address.erase(key);
            }
        }
        if (full || too_many) {
            const char* reply = full ? "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 38\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
                                       "{\"error\":\"the server is at capacity\"}\n"
                                     : "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 50\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
                                       "{\"error\":\"too many connections from one address\"}\n";
            [[maybe_unused]] auto n = ::send(fd, reply, std::strlen(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
            close_socket(fd);
            continue;
        }
        const auto now = Clock::now();
        m_waiting[fd] = Waiting {address, port, now + m_limits.head_deadline, now + m_limits.read_timeout, 0};
        epoll_event ev {};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        // Data may have come with the connection, before it was watched.
        inspect(fd);
    }
}

void Front::inspect(int fd, bool peer_closed)
{
    // Peeked, not read: the bytes stay in the kernel for the serving thread.
    ssize_t n = ::recv(fd, m_peek.data(), m_peek.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        // Closed (or failed) before a whole request arrived.
        forget(fd);
        close_socket(fd);
        return;
    }
    Waiting& waiting = m_waiting.at(fd);
    if (static_cast<std::size_t>(n) > waiting.seen) {
        waiting.seen = static_cast<std::size_t>(n);
        waiting.silent_until = Clock::now() + m_limits.read_timeout;
    }
    HeadState state = inspect_request_start(std::string_view(m_peek.data(), static_cast<std::size_t>(n)), m_limits);
    if (state.kind == HeadState::wait) {
        if (static_cast<std::size_t>(n) == m_peek.size()) {
            state = {HeadState::ready, 0, {}};
        } else if (peer_closed) {
            // The request can never be completed.
            forget(fd);
            close_socket(fd);
            return;
        } else {
            return;
        }
    }
    if (state.kind == HeadState::refuse)
        return refuse(fd, state.status, state.reason);

    Waiting w = m_waiting.at(fd);
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    m_waiting.erase(fd);
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back({fd, w.address, w.port, Clock::now()});
    }
    m_ready.notify_one();
}

void Front::refuse(int fd, int status, const std::string& reason)
{
    const char* text = status == 431   ? "Request Header Fields Too Large"
                       : status == 408 ? "Request Timeout"
                                       : "Bad Request";
    const std::string body = "{\"error\":\"" + reason + "\"}\n";
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + text
                              + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
                              + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The answer should reach the client before the reset that unread
    // request bytes cause: stop sending, and let the peer see the reply.
    ::shutdown(fd, SHUT_WR);
    m_log(m_waiting.count(fd) ? m_waiting.at(fd).address + " refused " + std::to_string(status) + ": " + reason
                              : reason);
    forget(fd);
    ::close(fd);
}

void Front::forget(int fd)
{
    auto it = m_waiting.find(fd);
    if (it == m_waiting.end())
        return;
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    std::string address = it->second.address;
    m_waiting.erase(it);
    release_address(address);
}

void Front::release_address(const std::string& address)
{
    std::lock_guard lock(m_mutex);
    auto it = m_per_address.find(limit_key(address));
    if (it != m_per_address.end() && --it->second == 0)
        m_per_address.erase(it);
    --m_open;
}

void Front::worker()
{
    while (true) {
        Taken taken;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            taken = m_queue.front();
            m_queue.pop_front();
        }
        {
            GuardedStream stream(taken.fd, taken.address, taken.port, m_local_ip, m_local_port, m_limits);
            m_serve(stream);
        }
        close_socket(taken.fd);
        release_address(taken.address);
        m_served = true;
    }
}

} // namespace share
