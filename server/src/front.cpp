/*
 * Gathers requests on one epoll thread and hands them to a pool of workers, so that a slow sender
 * costs some memory but no thread. A connection goes from accept_all to inspect, which has
 * inspect_request_start judge the bytes, then through the queue to worker and the serve callback.
 * The waiting connections and the paused list belong to run's thread; the queue and the connection
 * counts are shared under m_mutex. What a connection was counted for is given back once, by forget
 * or by worker. bind has to come before run.
 */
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

// Only `line` is folded to lower case, so `name` must be given in lower case already.
bool iequals_prefix(std::string_view line, std::string_view name)
{
    if (line.size() < name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return true;
}

// For a family other than IPv4 and IPv6 the text is empty and `port` keeps its old value.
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
    // The clock for reading starts when a worker takes the connection, so time spent in the queue
    // is not charged to the client.
    GuardedStream(int fd, std::string ip, int port, std::string local_ip, int local_port, const FrontLimits& limits,
                  std::string request)
        : m_request(std::move(request)),
          m_fd(fd),
          m_ip(std::move(ip)),
          m_port(port),
          m_local_ip(std::move(local_ip)),
          m_local_port(local_port),
          m_limits(limits),
          m_start(Clock::now())
    {}

    bool is_readable() const override
    {
        // Bytes already held, in the request or in the buffer, must count as readable: the socket
        // may have nothing more to offer, and polling it would wait out the whole timeout.
        return m_request_pos < m_request.size() || m_pos < m_len || wait_for(POLLIN, m_limits.read_timeout);
    }
    bool is_writable() const override { return wait_for(POLLOUT, m_limits.write_timeout); }

    ssize_t read(char* ptr, std::size_t size) override
    {
        // The request as the front received it comes first; the socket holds
        // nothing more of it.
        if (m_request_pos < m_request.size()) {
            std::size_t n = std::min(size, m_request.size() - m_request_pos);
            std::memcpy(ptr, m_request.data() + m_request_pos, n);
            m_request_pos += n;
            return static_cast<ssize_t>(n);
        }
        if (m_pos == m_len) {
            // The time allowed so far: a grace, then the minimum rate.
            auto allowed = m_limits.read_timeout
                           + std::chrono::milliseconds(m_consumed * 1000
                                                       / std::max<std::size_t>(m_limits.min_body_bytes_per_second, 1));
            // With a read timeout of 10 s, a minimum of 1000 bytes a second and 5000 bytes taken
            // from the socket, reading may go on until 15 s after the start. The bytes gathered by
            // the front do not count. A minimum of 0 is taken as 1, which avoids a division by
            // zero.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_start + allowed - Clock::now());
            // However much time the rate has earned, a single wait is no longer than the read
            // timeout.
            if (left.count() <= 0 || !wait_for(POLLIN, std::min(left, m_limits.read_timeout)))
                return -1;
            ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
            // 0 means that the client has closed its side, a negative number an error; both go to
            // the caller unchanged.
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
        // Timed from the first write, so that the time taken to prepare the answer is not held
        // against the client.
        if (m_written == 0)
            m_write_start = now;
        auto allowed = m_limits.write_timeout
                       + std::chrono::milliseconds(m_written * 1000
                                                   / std::max<std::size_t>(m_limits.min_body_bytes_per_second, 1));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_write_start + allowed - now);
        if (left.count() <= 0 || !wait_for(POLLOUT, std::min(left, m_limits.write_timeout)))
            return -1;
        // MSG_NOSIGNAL turns a connection closed by the client into an error return; without it
        // SIGPIPE could end the process. Fewer bytes than asked may be sent, so the caller has to
        // go by the count returned.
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
    // A signal starts the wait again with the full timeout. An error or a hang-up on the socket
    // also counts as true, and the recv or send that follows then reports it.
    bool wait_for(short events, std::chrono::milliseconds timeout) const
    {
        pollfd p {m_fd, events, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        return rc > 0;
    }

    std::string m_request;
    std::size_t m_request_pos = 0;
    int m_fd;
    std::string m_ip;
    int m_port;
    std::string m_local_ip;
    int m_local_port;
    // Held by reference, so the limits must outlive the stream. Those of Front do, as run joins
    // its workers before it returns.
    const FrontLimits& m_limits;
    Clock::time_point m_start;
    std::size_t m_consumed = 0;
    std::size_t m_written = 0;
    Clock::time_point m_write_start;
    char m_buffer[16 * 1024];
    // The bytes from m_pos up to m_len in m_buffer are received but not yet read. The socket is
    // asked again when the two meet.
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

void close_socket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool is_token_char(unsigned char c)
{
    // The test for 0 is needed because strchr also finds the string's terminating NUL and would
    // let that byte pass.
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// METHOD SP TARGET SP HTTP/D.D, as the library reads it; what it refuses
// beyond this (an unknown method, a target too long) it answers itself.
bool valid_request_line(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && is_token_char(static_cast<unsigned char>(line[i])))
        ++i;
    if (i == 0 || i >= line.size() || line[i] != ' ')
        return false;
    std::size_t target = ++i;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > 0x20 && line[i] != 0x7f)
        ++i;
    if (i == target || i >= line.size() || line[i] != ' ')
        return false;
    // Exactly eight characters must remain after the second space. A further space in the target
    // therefore fails here, since it moves the rest of the target into the version.
    std::string_view version = line.substr(i + 1);
    return version.size() == 8 && version.substr(0, 5) == "HTTP/"
           && std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.'
           && std::isdigit(static_cast<unsigned char>(version[7]));
}

// NAME ":" VALUE, the name a token (no space before the colon, no folded
// continuation line), the value without control characters but tabs.
bool valid_header_line(std::string_view line)
{
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    // A continuation line begins with a space or a tab, neither of which is a token character, so
    // it fails at its first byte.
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_token_char(static_cast<unsigned char>(line[i])))
            return false;
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && iequals_prefix(a, b);
}

} // namespace

// Judges a request from all bytes received so far and keeps nothing itself, so inspect can call it
// again after every read. The head is parsed anew each time, while `scan` carries the position
// within a chunked body from call to call. The answer is to wait, to hand the request over, or to
// refuse it with a status and a reason. head_bytes is 0 until the head is complete.
HeadState inspect_request_start(std::string_view received, const FrontLimits& limits, ChunkScan* scan)
{
    auto refuse = [](int status, std::string reason) {
        HeadState state;
        state.kind = HeadState::refuse;
        state.status = status;
        state.reason = std::move(reason);
        return state;
    };
    // The head ends at the first empty line.
    std::size_t end = received.find("\n\r\n");
    // The three bytes added take in the line feed of the last header line and the empty line, so
    // the body starts right after `head`.
    std::string_view head = end == std::string_view::npos ? received : received.substr(0, end + 3);
    if (head.size() > limits.max_head_bytes)
        return refuse(431, "the request head exceeds " + std::to_string(limits.max_head_bytes) + " bytes");
    // A complete head with one header line has three line feeds: request line, header line and
    // empty line. That is why 2 is allowed on top of the limit, and 1 while the empty line is
    // still to come.
    std::size_t lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    // The request line and the empty line (once there) are not header lines.
    if (lines > limits.max_header_lines + (end == std::string_view::npos ? 1 : 2))
        return refuse(431, "the request has more than " + std::to_string(limits.max_header_lines) + " header lines");

    // Every line is judged as soon as it is complete, so that a malformed
    // request is answered at once instead of when its deadline passes.
    std::size_t body_length = 0;
    bool has_length = false;
    bool chunked = false;
    bool expect = false;
    std::size_t expect_at = 0;
    std::size_t expect_length = 0;
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
        std::size_t newline = head.find('\n', pos);
        std::string_view line
            = head.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
        if (newline == std::string_view::npos) {
            // A line still arriving: a NUL, or a CR not ending it, can
            // already be told.
            std::size_t cr = line.find('\r');
            if (line.find('\0') != std::string_view::npos || (cr != std::string_view::npos && cr + 1 < line.size()))
                return refuse(400, first ? "malformed request line" : "malformed header line");
            // Nothing is wrong so far. The default state asks for more bytes.
            return {};
        }
        if (line.empty() || line.back() != '\r')
            return refuse(400, "a line of the request head does not end with CR LF");
        line.remove_suffix(1);
        if (line.empty() && first)
            return refuse(400, "malformed request line");
        if (line.empty())
            break;
        if (first) {
            if (!valid_request_line(line))
                return refuse(400, "malformed request line");
        } else if (!valid_header_line(line)) {
            return refuse(400, "malformed header line");
        } else {
            const std::string value = trim(line.substr(line.find(':') + 1), " \t");
            if (iequals_prefix(line, "content-length:")) {
                // At most 18 digits, which fits 64 bits with room to add the size of the head.
                // Signs and lists such as "5, 5" fail the digit test.
                if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                    return refuse(400, "malformed Content-Length");
                const std::size_t length = std::stoull(value);
                // A repeated header is accepted when it gives the same number.
                if (has_length && length != body_length)
                    return refuse(400, "conflicting Content-Length headers");
                body_length = length;
                has_length = true;
            } else if (iequals_prefix(line, "transfer-encoding:")) {
                // The value must be "chunked" alone; a list such as "gzip, chunked" is refused as
                // well.
                if (!iequals(value, "chunked"))
                    return refuse(501, "the only Transfer-Encoding taken is chunked");
                chunked = true;
            } else if (iequals_prefix(line, "expect:") && iequals(value, "100-continue")) {
                expect = true;
                // Marks the whole line with its CR LF. The head starts at offset 0 of the received
                // bytes, so inspect can cut the line out by these numbers.
                expect_at = pos;
                expect_length = newline + 1 - pos;
            }
        }
        pos = newline + 1;
    }
    // The two could put the end of the body at different places, and then the front and the
    // library might disagree about what belongs to this request.
    if (chunked && has_length)
        return refuse(400, "both Content-Length and Transfer-Encoding");

    HeadState state;
    state.head_bytes = head.size();
    std::string_view body = received.substr(head.size());
    state.body_bytes = body.size();
    // A declared body beyond what any endpoint takes is refused from the
    // head: the serving thread answers before the client sends it.
    if (!chunked && body_length > limits.max_body_bytes) {
        // The fields about the expectation stay unset here, so the Expect line is left in the
        // request and no go-ahead is sent.
        state.kind = HeadState::ready;
        return state;
    }
    if (expect) {
        // The front answers the expectation, so the serving thread must not.
        state.send_continue = body.empty();
        // send_continue, just above, is set only while no body byte has come: a client that is
        // sending already needs no go-ahead.
        state.expect_at = expect_at;
        state.expect_length = expect_length;
    }
    if (!chunked) {
        // The size of the whole request, which lets inspect stop reading exactly at its end.
        // Without a body it equals the head, and the request is ready at once.
        state.wanted = head.size() + body_length;
        if (body.size() >= body_length)
            state.kind = HeadState::ready;
        return state;
    }

    // Chunked framing: SIZE (hex) [; extension] CR LF, DATA, CR LF, ..., and
    // a last chunk "0" CR LF followed by CR LF (no trailer fields).
    ChunkScan at = scan ? *scan : ChunkScan {};
    // Each round handles one chunk. For "4 CR LF abcd CR LF 0 CR LF CR LF" the first size line
    // ends at 1, the data starts at 3 and the next size line at 9, with 4 bytes of data counted.
    // The second round reads size 0 and finds the final CR LF, so the request is ready.
    while (true) {
        std::size_t line_end = body.find("\r\n", at.at);
        std::string_view line
            = body.substr(at.at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at.at);
        // A line still arriving may end in the CR of its CR LF.
        if (line_end == std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
            ++digits;
        const bool extension_ok = digits == line.size() || line[digits] == ';';
        bool controls = false;
        for (std::size_t i = digits; i < line.size(); ++i) {
            auto c = static_cast<unsigned char>(line[i]);
            controls = controls || (c < 0x20 && c != '\t') || c == 0x7f;
        }
        // Judged even before the line is complete, so a bad one is refused early and an endless
        // one at 1024 characters. At most 15 hex digits make 60 bits, which the conversion below
        // can hold.
        if (!extension_ok || controls || digits > 15 || line.size() > 1024)
            return refuse(400, "malformed chunk size line");
        if (line_end == std::string_view::npos)
            return state;
        if (digits == 0)
            return refuse(400, "malformed chunk size line");
        std::size_t size = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
        std::size_t data_at = line_end + 2;
        if (size == 0) {
            std::string_view rest = body.substr(data_at, 2);
            // Compares just as many bytes as have arrived: nothing or a lone CR means waiting,
            // anything else is refused at once.
            if (rest != std::string_view("\r\n").substr(0, rest.size()))
                return refuse(400, "trailer fields after the last chunk are not taken");
            if (rest.size() == 2)
                state.kind = HeadState::ready;
            return state;
        }
        // Refused on the announced size, before the data arrives. With a limit of 100 and 60 bytes
        // already counted, a chunk of 50 ends here.
        if (size > limits.max_body_bytes || at.data + size > limits.max_body_bytes)
            return refuse(413, "the request body exceeds " + std::to_string(limits.max_body_bytes) + " bytes");
        if (body.size() < data_at + size)
            return state;
        std::string_view after = body.substr(data_at + size, 2);
        if (after != std::string_view("\r\n").substr(0, after.size()))
            return refuse(400, "chunk data not followed by CR LF");
        if (after.size() < 2)
            return state;
        at.data += size;
        at.at = data_at + size + 2;
        // Saved only after a chunk and its CR LF are complete. A chunk that is cut short is looked
        // at again from its size line on the next call.
        if (scan)
            *scan = at;
    }
}

Front::Front(FrontLimits limits, Serve serve, Exempt exempt, Log log)
    : m_limits(limits), m_serve(std::move(serve)), m_exempt(std::move(exempt)), m_log(std::move(log))
{
    // Made here, so that stop() may come before run() has started.
    m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    // A write to this eventfd ends run's loop. A write to the next one tells the loop that a
    // worker has freed buffer space. Either is -1 if it could not be made, which run checks.
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_resume_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Front::~Front()
{
    // After a finished run there is nothing waiting and m_listen_fd is -1, so this closes what is
    // left when run was not reached or returned early.
    for (auto& [fd, w] : m_waiting)
        ::close(fd);
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    if (m_epoll_fd >= 0)
        ::close(m_epoll_fd);
    if (m_wake_fd >= 0)
        ::close(m_wake_fd);
    if (m_resume_fd >= 0)
        ::close(m_resume_fd);
}

// Without a set value the budget is four of the largest bodies, but at least 64 MiB: bodies of 10
// MiB give 64 MiB, bodies of 50 MiB give 200 MiB. For limits so large that four times the size
// would wrap round, the floor is used.
std::size_t Front::buffer_budget() const
{
    if (m_limits.max_buffered_bytes > 0)
        return m_limits.max_buffered_bytes;
    constexpr std::size_t floor = 64 * 1024 * 1024;
    if (m_limits.max_body_bytes >= std::size_t(-1) / 4)
        return floor;
    return std::max(floor, 4 * m_limits.max_body_bytes);
}

// Takes a numeric address, as no name is looked up. On failure the socket is closed and
// m_listen_fd stays as it was.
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
    // Keeps an IPv6 socket from taking IPv4 connections too, so an IPv4 socket can have the same
    // port.
    if (addr.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return fail("cannot listen on " + host + ":" + std::to_string(port)
                    + " (in use, or not an address of this machine)");
    }
    // Port 0 lets the system choose, so the port actually bound is read back and returned.
    sockaddr_storage bound {};
    socklen_t bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    m_local_ip = address_text(bound, m_local_port);
    m_listen_fd = fd;
    return m_local_port;
}

// Blocks until stop is called or epoll fails. False means that it could not start: bind has not
// succeeded, or a descriptor is missing.
bool Front::run()
{
    if (m_listen_fd < 0 || m_epoll_fd < 0 || m_wake_fd < 0 || m_resume_fd < 0)
        return false;
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = m_listen_fd;
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_listen_fd, &ev);
    ev.data.fd = m_wake_fd;
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_wake_fd, &ev);
    ev.data.fd = m_resume_fd;
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_resume_fd, &ev);
    {
        std::lock_guard lock(m_mutex);
        // stop came first, so no worker is started and there is nothing to join.
        if (m_stopping)
            return true;
        for (int i = 0; i < m_limits.threads; ++i)
            m_workers.emplace_back([this] { worker(); });
    }

    auto last_trim = Clock::now();
    bool busy_since_trim = false;
    epoll_event events[128];
    while (true) {
        // Wakes at least every 250 ms, because deadlines have to be checked and accepting resumed
        // even when no socket has news.
        int n = ::epoll_wait(m_epoll_fd, events, 128, 250);
        if (n < 0 && errno != EINTR)
            break;
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == m_wake_fd) {
                stop = true;
            } else if (fd == m_resume_fd) {
                // Reading sets the counter back to 0. Otherwise epoll would report this descriptor
                // again at once and the loop would spin.
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(m_resume_fd, &count, sizeof count);
            } else if (fd == m_listen_fd) {
                accept_all();
            } else if (m_waiting.count(fd)) {
                // The lookup above is needed because an earlier event of the same batch may have
                // evicted or refused this connection.
                inspect(fd);
            }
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
        resume_paused();
        check_times(now);
        // When the loop is known to be busy the exchange is not reached, and m_served stays set
        // for a later pass. The cost is at most one extra trim.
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
        // Moved on before forget erases the entry, which would leave the iterator invalid.
        ++it;
        forget(fd);
        close_socket(fd);
    }
    ::close(m_listen_fd);
    m_listen_fd = -1;
    {
        std::lock_guard lock(m_mutex);
        // Set here as well, since the loop may have ended through an epoll failure and not through
        // stop. Without it the workers would wait for ever and join would not return.
        m_stopping = true;
    }
    m_ready.notify_all();
    // Workers leave only when the queue is empty, so requests already handed over are still
    // answered.
    for (auto& t : m_workers)
        t.join();
    m_workers.clear();
    return true;
}

// Applies three limits: a deadline for the head and the early part of the body, a limit on
// silence, and an average rate for the body once the head is complete. refuse erases the entry, so
// the iterator is moved on first.
void Front::check_times(Clock::time_point now)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        int fd = it->first;
        const Waiting& w = it->second;
        ++it;
        if (w.paused)
            continue; // not the client's doing
        if (!w.early_done && w.deadline <= now) {
            refuse(fd, 408,
                   "the request did not arrive within " + std::to_string(m_limits.head_deadline.count() / 1000)
                       + " seconds");
        } else if (w.silent_until <= now) {
            refuse(fd, 408,
                   "the client stayed silent for " + std::to_string(m_limits.read_timeout.count() / 1000) + " seconds");
        } else if (w.head_done) {
            // A grace, then the minimum rate on average.
            const auto allowed
                = m_limits.read_timeout
                  + std::chrono::milliseconds(w.state.body_bytes * 1000
                                              / std::max<std::size_t>(m_limits.min_body_bytes_per_second, 1));
            if (w.body_start + allowed <= now)
                refuse(fd, 408,
                       "the body arrived slower than " + std::to_string(m_limits.min_body_bytes_per_second)
                           + " bytes a second");
        }
    }
}

// Lets paused connections go on in the order they were paused, while there is room in the budget
// or the one place beyond it is free.
void Front::resume_paused()
{
    while (!m_paused.empty()) {
        if (m_buffered.load() >= buffer_budget() && m_overdraft >= 0)
            return;
        int fd = m_paused.front();
        m_paused.pop_front();
        auto it = m_waiting.find(fd);
        if (it == m_waiting.end() || !it->second.paused)
            continue;
        Waiting& w = it->second;
        // The time spent waiting for room is not counted against the client.
        const auto now = Clock::now();
        // Must be cleared before inspect, which returns at once for a paused connection.
        w.paused = false;
        w.body_start += now - w.paused_at;
        w.deadline += now - w.paused_at;
        w.silent_until = now + m_limits.read_timeout;
        inspect(fd);
        // Looked up afresh, because inspect may have handed over or dropped the connection and so
        // erased what `it` and `w` refer to.
        auto again = m_waiting.find(fd);
        // A connection paused again was put at the back of the list by inspect, so it is taken
        // from there and returned to the front.
        if (again != m_waiting.end() && again->second.paused) {
            // Still no room: it keeps its place at the head of the line.
            m_paused.pop_back();
            m_paused.push_front(fd);
            return;
        }
    }
}

// Returns without waiting for run to end. The flag covers a call that comes before run has started
// its workers; the write wakes a loop that is already waiting.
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

// Takes connections until the backlog is empty. An accepted one is counted under its limit key
// before it is watched; a refused one gets a short answer and is closed.
void Front::accept_all()
{
    while (true) {
        sockaddr_storage addr {};
        socklen_t length = sizeof addr;
        int fd = ::accept4(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection that went away before it was accepted says nothing about the next one.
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
        // Runs at most twice: once as things stand, and once more after another connection has
        // been evicted. A client over its own limit evicts nobody.
        for (bool evicted = false;; evicted = true) {
            {
                // Held for the counting alone. evict_oldest_waiting ends in release_address, which
                // takes the same mutex, so holding it there would lock up.
                std::lock_guard lock(m_mutex);
                // This makes an entry of 0 for a new address. If the connection is not counted the
                // entry is erased again, so that refused addresses do not fill the map.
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
            // At capacity, the connection that has waited longest for its
            // request makes room: however many addresses hold slow
            // connections open, a new client still gets in.
            if (!full || too_many || evicted || !evict_oldest_waiting())
                break;
        }
        if (full || too_many) {
            // The lengths 38 and 50 count each body with its final line feed, so a change to a
            // text needs a new number. When both limits are met, 503 is the answer.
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
        Waiting& w = m_waiting[fd];
        w.address = address;
        w.port = port;
        w.accepted = now;
        w.deadline = now + m_limits.head_deadline;
        w.silent_until = now + m_limits.read_timeout;
        epoll_event ev {};
        // Edge-triggered: arriving data is announced once. inspect therefore reads until the
        // socket is empty, or pauses the connection so that resume_paused comes back to it.
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        // Data may have come with the connection, before it was watched.
        inspect(fd);
    }
}

// Reads what the socket holds and then waits on, refuses, drops or hands over the connection,
// which must be in m_waiting. In the last three cases its entry is erased, so callers may not use
// a reference to it afterwards.
void Front::inspect(int fd)
{
    Waiting& w = m_waiting.at(fd);
    if (w.paused)
        return; // read again once there is room
    // What every connection may hold whatever the budget: its head and early
    // body (what the kernel would otherwise keep for it).
    const std::size_t allowance = m_limits.max_head_bytes + m_limits.early_body_bytes + 1;
    const std::size_t budget = buffer_budget();
    bool ended = false;
    char chunk[64 * 1024];
    while (w.state.kind == HeadState::wait) {
        std::size_t want = sizeof chunk;
        // Stops at the end of the request once that is known: with 1000 bytes wanted and 900
        // received, at most 100 more are read.
        if (w.state.wanted > w.received.size())
            want = std::min(want, w.state.wanted - w.received.size());
        if (!w.state.head_bytes)
            want = std::min(want, allowance - std::min(allowance, w.received.size()));
        if (want == 0)
            break;
        // The budget applies beyond the allowance alone, so small requests go through even when
        // large ones have used it up.
        if (w.received.size() >= allowance && m_buffered.load() >= budget) {
            // One connection at a time may go beyond the budget, so that the
            // requests holding it can always be completed.
            if (m_overdraft < 0) {
                m_overdraft = fd;
            } else if (m_overdraft != fd) {
                w.paused = true;
                w.paused_at = Clock::now();
                m_paused.push_back(fd);
                break;
            }
        }
        ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            ended = true;
            break;
        }
        const std::size_t capacity = w.received.capacity();
        w.received.append(chunk, static_cast<std::size_t>(n));
        if (w.received.capacity() > capacity) {
            // Charges the growth of the allocation, not the bytes received, because a string
            // reserves ahead of its size. `charged` keeps this connection's part, and exactly that
            // is subtracted when the buffer goes.
            m_buffered += w.received.capacity() - capacity;
            w.charged += w.received.capacity() - capacity;
        }
        const auto now = Clock::now();
        w.silent_until = now + m_limits.read_timeout;
        w.state = inspect_request_start(w.received, m_limits, &w.chunks);
        if (w.state.head_bytes) {
            if (!w.head_done) {
                w.head_done = true;
                // Set once, when the head is first seen complete; check_times measures the body's
                // rate from here.
                w.body_start = now;
            }
            const std::size_t declared
                = w.state.wanted ? w.state.wanted - w.state.head_bytes : m_limits.early_body_bytes;
            // The early part is the whole body if that is shorter. With early_body_bytes at 4096,
            // a declared body of 100 bytes is done at 100. A chunked body declares no length, so
            // it has to reach 4096 or be complete. From then on the rate takes over from the
            // deadline.
            w.early_done = w.state.body_bytes >= std::min(declared, m_limits.early_body_bytes);
        }
        if (w.state.send_continue && !w.continued) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            [[maybe_unused]] auto sent = ::send(fd, go_on.data(), go_on.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            w.continued = true;
        }
    }
    if (w.state.kind == HeadState::refuse)
        return refuse(fd, w.state.status, w.state.reason);
    if (w.state.kind == HeadState::wait) {
        if (ended) {
            // Closed (or failed) before a whole request arrived.
            forget(fd);
            close_socket(fd);
        }
        return;
    }

    // Moved out first, since `w` refers to the entry erased below. forget is not used here: the
    // address count and the buffer charge go along with the request, and worker gives them back.
    Waiting taken = std::move(w);
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    m_waiting.erase(fd);
    if (m_overdraft == fd)
        m_overdraft = -1;
    // The front has answered the expectation (or the body came without
    // waiting for it): the serving thread must not answer it again.
    if (taken.state.expect_length)
        taken.received.erase(taken.state.expect_at, taken.state.expect_length);
    // The worker has a thread to itself, so the socket goes back to blocking: a send then waits
    // for room instead of failing with EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back({fd, taken.address, taken.port, std::move(taken.received), taken.charged});
    }
    m_ready.notify_one();
}

// Considers connections whose request is still arriving. Those queued or being served are left
// alone, and if there are no others the answer is false.
bool Front::evict_oldest_waiting()
{
    auto oldest = m_waiting.end();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if (oldest == m_waiting.end() || it->second.accepted < oldest->second.accepted)
            oldest = it;
    if (oldest == m_waiting.end())
        return false;
    refuse(oldest->first, 503, "the server is at capacity and this request had waited longest");
    return true;
}

// Answers, logs and closes, after which the connection's entry is gone. `reason` is put into the
// JSON as it is, so it must hold no quotes, backslashes or control characters. The texts passed
// here are fixed wording and numbers, without anything the client sent.
void Front::refuse(int fd, int status, const std::string& reason)
{
    const char* text = status == 431   ? "Request Header Fields Too Large"
                       : status == 408 ? "Request Timeout"
                       : status == 413 ? "Payload Too Large"
                       : status == 501 ? "Not Implemented"
                       : status == 503 ? "Service Unavailable"
                                       : "Bad Request";
    const std::string body = "{\"error\":\"" + reason + "\"}\n";
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + text
                              + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
                              + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The answer should reach the client before the reset that unread
    // request bytes cause: stop sending, and let the peer see the reply.
    ::shutdown(fd, SHUT_WR);
    // Logged before forget, which erases the entry that holds the address and, when inspect is the
    // caller, `reason` itself.
    m_log(m_waiting.count(fd) ? m_waiting.at(fd).address + " refused " + std::to_string(status) + ": " + reason
                              : reason);
    forget(fd);
    ::close(fd);
}

// Undoes all that was counted for a waiting connection but leaves the socket open for the caller
// to close. A descriptor that is not waiting is ignored.
void Front::forget(int fd)
{
    auto it = m_waiting.find(fd);
    if (it == m_waiting.end())
        return;
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    std::string address = it->second.address;
    m_buffered -= it->second.charged;
    // The flag and the list have to agree: a paused connection missing from m_paused would make
    // this erase the end iterator.
    if (it->second.paused)
        m_paused.erase(std::find(m_paused.begin(), m_paused.end(), fd));
    if (m_overdraft == fd)
        m_overdraft = -1;
    m_waiting.erase(it);
    release_address(address);
}

// Takes back one connection that accept_all counted, under the same key. It is called from run's
// thread and from the workers, so it locks m_mutex itself and the caller must not hold it.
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
            // Reached with an empty queue only when stopping, so the queue is drained before a
            // worker leaves.
            if (m_queue.empty())
                return;
            taken = std::move(m_queue.front());
            m_queue.pop_front();
        }
        {
            // The stream owns the request text. It lives in a block of its own so that the memory
            // is freed before the charge for it is taken off below.
            GuardedStream stream(taken.fd, taken.address, taken.port, m_local_ip, m_local_port, m_limits,
                                 std::move(taken.request));
            m_serve(stream);
        }
        close_socket(taken.fd);
        // Comes after the close, so that a connection counts towards the limits for as long as its
        // socket is open.
        release_address(taken.address);
        // The request's buffer is gone: connections waiting for room may go on.
        m_buffered -= taken.charged;
        std::uint64_t one = 1;
        // Wakes run's thread, which would otherwise notice the freed room only at its next
        // timeout.
        [[maybe_unused]] auto n = ::write(m_resume_fd, &one, sizeof one);
        m_served = true;
    }
}

} // namespace share
