/*
 * Listens on a free loopback port from construction and handles connections one after another on a
 * single background thread. A test registers answers under a path; serve() reads the request,
 * records it, picks the answer and sends it, then closes the connection. A registered stream comes
 * before a queued one-time answer, that before the lasting page, and a path with none of them gets
 * a 404. The registered answers and the records are shared between the test's thread and the
 * server's under one mutex, which is released before anything is sent. Check listening() before
 * using base(), as a failed setup leaves port 0.
 */
#pragma once
// A small HTTP server on loopback for tests: answers each path with a
// scripted response (any status), one request per connection, and records
// every request it receives, body included.

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string version;                                      // as on the request line, e.g. "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;

    // Returns the first header whose name matches without regard to case. An absent header and one
    // with an empty value both give an empty string.
    std::string header(const std::string& name) const
    {
        for (auto& [key, value] : headers) {
            // The sizes are compared first because std::equal reads as many characters from `name`
            // as `key` has.
            if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(a) == std::tolower(b);
                }))
                return value;
        }
        return {};
    }
};

class MiniHttp {
public:
    MiniHttp()
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `address` is still zero, which has the kernel pick a free one, so servers in
        // parallel tests do not collide. On failure no thread starts and m_port stays 0.
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_socket, 16) != 0)
            return;
        socklen_t length = sizeof address;
        // The kernel's choice of port is known only after bind, and comes back in network byte
        // order.
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~MiniHttp()
    {
        // Set before the shutdown: that call wakes a blocked accept4 with an error, and serve()
        // then goes back to its loop condition, which must already see the flag for the join to
        // return.
        m_stopping = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        if (m_thread.joinable())
            m_thread.join();
    }
    // The server thread holds `this`, so the object has to stay where it was made.
    MiniHttp(const MiniHttp&) = delete;
    MiniHttp& operator=(const MiniHttp&) = delete;

    bool listening() const { return m_port != 0; }

    // `cors` false leaves out Access-Control-Allow-Origin, so pages of
    // another origin cannot read the answer.
    void page(const std::string& path, const std::string& type, const std::string& body, int status = 200,
              bool cors = true)
    {
        std::lock_guard lock(m_mutex);
        // A second call for the same path replaces the first.
        m_pages[path] = {status, type, body, cors};
    }
    // Answers the next request for the path once, before its page.
    // `extra_header` is a whole header line without its line break ("Retry-After: 3").
    void page_once(const std::string& path, const std::string& type, const std::string& body, int status = 200,
                   const std::string& extra_header = {})
    {
        std::lock_guard lock(m_mutex);
        // Calls for one path queue up and are used in the order they were made; after the last one
        // the path's page, or the 404, answers again.
        m_once[path].push_back({status, type, body, true, extra_header});
    }
    // Fills the chunk with the answer's next bytes; false when nothing follows.
    using BodyWriter = std::function<bool(std::string& chunk)>;
    // Answers the path with a head of the test's own (the status line, the
    // header lines and the blank line, each ended by CRLF; leaving the blank
    // line out lets `body` go on with header lines), then what `body`
    // writes until it ends or the client stops reading: an answer of any
    // size, encoding or speed.
    void stream(const std::string& path, const std::string& head, BodyWriter body)
    {
        std::lock_guard lock(m_mutex);
        // A stream is not used up: it answers each later request for the path, ahead of page() and
        // page_once().
        m_streams[path] = {head, std::move(body)};
    }
    // The bytes of streamed answers that went out so far, heads included.
    std::uint64_t streamed_bytes() const { return m_streamed; }

    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> paths;
        for (auto& r : m_requests)
            paths.push_back(r.path);
        return paths;
    }
    std::vector<RecordedRequest> recorded()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Compares the path as sent, query included: a request for "/a?x=1" is not counted for "/a",
    // although serve() answers it from the page of "/a". The lock is taken inside recorded(), so
    // this must not be called with m_mutex held.
    int gets_of(const std::string& path)
    {
        int count = 0;
        for (const auto& r : recorded())
            count += r.method == "GET" && r.path == path ? 1 : 0;
        return count;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    // One scripted answer, for pages and one-time answers alike. The defaults of the last two
    // fields let it be built from status, type and body alone.
    struct Page {
        int status;
        std::string type;
        std::string body;
        bool cors = true;
        std::string extra_header = {};
    };

    // Only the phrase after the number on the status line; a status not listed here still gets a
    // well-formed line.
    static std::string reason(int status)
    {
        switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Whatever";
        }
    }

    void serve()
    {
        while (!m_stopping) {
            // One connection is handled at a time, so while a long stream runs, further clients
            // wait in the listen queue.
            int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // A client that stalls cannot hold the server for long.
            timeval limit {5, 0};
            // The 5 seconds apply to each single recv or send, not to the request as a whole.
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            RecordedRequest request = read_request(client);
            Page page {404, "text/plain", "not found", true};
            std::optional<Stream> streamed;
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the answer goes out, so a client that has its answer can count
                // on finding its request here. A connection that ended before its head was
                // complete is recorded as an empty request.
                m_requests.push_back(request);
                // Answers are looked up without the query: "/a?x=1" gives "/a". Without a '?',
                // find returns npos and the whole path stays.
                const std::string path = request.path.substr(0, request.path.find('?'));
                auto found = m_pages.find(path);
                if (found != m_pages.end())
                    page = found->second;
                auto& once = m_once[path];
                if (!once.empty()) {
                    page = once.front();
                    once.pop_front();
                }
                // Copies the stream, so it can be sent without the lock while the test registers
                // more. The stored writer itself is never run: whatever it captured by value
                // starts afresh with each request.
                if (auto found_stream = m_streams.find(path); found_stream != m_streams.end())
                    streamed = found_stream->second;
            }
            if (streamed) {
                send_stream(client, *streamed);
                close(client);
                continue;
            }
            // Browsers ask before sending JSON across origins; every path allows it.
            if (request.method == "OPTIONS")
                page = Page {204, "text/plain", ""};
            std::string response
                = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status)
                  + "\r\nSet-Cookie: session=secret-value" + (page.cors ? "\r\nAccess-Control-Allow-Origin: *" : "")
                  + "\r\nAccess-Control-Allow-Headers: Content-Type\r\nAccess-Control-Allow-Methods: GET, POST";
            // A 204 has neither a body nor a length.
            if (page.status != 204)
                response
                    += "\r\nContent-Type: " + page.type + "\r\nContent-Length: " + std::to_string(page.body.size());
            // The extra header goes in before the blank line, which is why it must come without a
            // line break of its own.
            if (!page.extra_header.empty())
                response += "\r\n" + page.extra_header;
            response += "\r\nConnection: close\r\n\r\n";
            if (page.status != 204)
                response += page.body;
            size_t sent = 0;
            while (sent < response.size()) {
                // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
                // that has gone into an error return; without it SIGPIPE could end the test
                // process.
                ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    struct Stream {
        std::string head;
        BodyWriter body;
    };

    // Sends the whole string and counts each part as it goes out, so streamed_bytes() also holds
    // the bytes of an answer that broke off. False means that the client left or the send timed
    // out; empty data succeeds at once.
    bool send_all(int client, const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
            m_streamed += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    void send_stream(int client, Stream& stream)
    {
        if (!send_all(client, stream.head))
            return;
        std::string chunk;
        bool more = true;
        // The flag is checked between chunks so that a writer without an end cannot keep the
        // destructor waiting in its join.
        while (more && !m_stopping) {
            chunk.clear();
            // The result says whether to call again; what the writer put in the chunk with its
            // last call, the one returning false, is still sent. An empty chunk with true just
            // calls it again.
            more = stream.body(chunk);
            if (!send_all(client, chunk))
                return;
        }
    }

    // Reads up to the blank line, splits the head, then reads as much body as Content-Length
    // announces. If the client ends or stalls before the blank line, the result is an empty
    // request.
    static RecordedRequest read_request(int client)
    {
        std::string data;
        char buffer[65536];
        size_t head_end;
        // Searches all the data gathered so far, because the four bytes of the blank line can be
        // split over two reads.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return {};
            data.append(buffer, static_cast<size_t>(got));
        }
        RecordedRequest request;
        std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        auto first = line.find(' ');
        // For "GET /a HTTP/1.1" the blanks are at 3 and 6, which gives the path from 4 with length
        // 2. A line with fewer than two blanks leaves path and version empty.
        auto second = line.find(' ', first + 1);
        request.method = line.substr(0, first);
        if (second != std::string::npos) {
            request.path = line.substr(first + 1, second - first - 1);
            request.version = line.substr(second + 1);
        }
        size_t length = 0;
        // A head with no header lines has no line break, and starting at its end skips the loop.
        size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            size_t end = head.find("\r\n", at);
            if (end == std::string::npos)
                end = head.size();
            std::string header = head.substr(at, end - at);
            auto colon = header.find(':');
            if (colon != std::string::npos) {
                std::string value = header.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers.emplace_back(header.substr(0, colon), value);
                // A request holding just this header, to borrow the case-blind name comparison of
                // header().
                RecordedRequest just_this {"", "", "", {request.headers.back()}, ""};
                if (!just_this.header("Content-Length").empty())
                    length = std::stoul(value);
            }
            at = end + 2;
        }
        // The reads for the head may already have brought part of the body, so the loop below
        // fetches only what is still lacking. A client that stops early leaves a shorter body.
        request.body = data.substr(head_end + 4);
        while (request.body.size() < length) {
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.body.append(buffer, static_cast<size_t>(got));
        }
        return request;
    }

    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping {false};
    // Guards m_pages, m_once, m_streams and m_requests. The port needs no lock, as it is set
    // before the thread starts and stays the same afterwards.
    std::mutex m_mutex;
    std::map<std::string, Page> m_pages;
    std::map<std::string, std::deque<Page>> m_once;
    std::map<std::string, Stream> m_streams;
    std::atomic<std::uint64_t> m_streamed {0};
    std::vector<RecordedRequest> m_requests;
    std::thread m_thread;
};

} // namespace testsupport
