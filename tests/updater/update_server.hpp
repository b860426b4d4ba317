/*
 * Answers plain HTTP requests from one background thread that starts in the constructor and is
 * joined in the destructor. Tests set replies with route(), point the client at base() and then
 * read back what arrived. The test thread and the serving thread share the route table and the
 * request log, both under one mutex. Check listening() before using base(), since a failed setup
 * leaves the port at 0.
 */
#pragma once
// A small update server on 127.0.0.1 for the updater tests: fixed replies by
// path (any status), one request per connection, every request head kept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

class UpdateServer {
public:
    struct Reply {
        int status = 200;
        std::string content_type = "application/octet-stream";
        std::string body;
    };

    UpdateServer()
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays zero, so the kernel picks a free port and getsockname() below reads it
        // back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure the thread is never started and m_port stays 0, which is what listening()
        // reports.
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_socket, 16) != 0)
            return;
        socklen_t length = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~UpdateServer()
    {
        // Set before shutdown(), which wakes the blocked accept4(), so that serve() takes the
        // failure as the end and returns.
        m_stopping = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        if (m_thread.joinable())
            m_thread.join();
    }

    bool listening() const { return m_port != 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Can be called while the server runs; a second call for the same path replaces the reply for
    // later requests.
    void route(const std::string& path, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_routes[path] = std::move(reply);
    }
    // The heads of the requests received so far, in order.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // The space after the path makes the match exact: "/a" does not count a request for "/ab".
    // Only GET requests are counted.
    int requests_for(const std::string& path)
    {
        int count = 0;
        for (const auto& head : requests())
            count += head.rfind("GET " + path + " ", 0) == 0 ? 1 : 0;
        return count;
    }

private:
    static const char* reason(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

    void serve()
    {
        while (!m_stopping) {
            int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (m_stopping)
                    return;
                continue;
            }
            // A client that stalls cannot hold the server for long.
            timeval limit{5, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            answer(client);
            close(client);
        }
    }

    void answer(int client)
    {
        std::string head;
        char buffer[4096];
        // A head may arrive in several pieces, so reading goes on until the blank line or the size
        // cap. A client that closes, fails or times out earlier gets no reply and is not recorded.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            head.append(buffer, static_cast<size_t>(got));
        }
        std::string line = head.substr(0, head.find("\r\n"));
        auto first = line.find(' ');
        auto second = line.find(' ', first + 1);
        // "GET /a HTTP/1.1" has spaces at 3 and 6, giving "/a". A query string stays part of the
        // path; a malformed line gives an empty one.
        std::string path = first == std::string::npos || second == std::string::npos
                               ? std::string()
                               : line.substr(first + 1, second - first - 1);
        Reply reply{404, "text/plain", "not found"};
        {
            // The request is logged before the reply goes out, so a client holding its reply can
            // already find it in requests(). The reply is copied so that sending needs no lock.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(head);
            auto found = m_routes.find(path);
            if (found != m_routes.end())
                reply = found->second;
        }
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // A 204 carries no body, so any body set on the route is dropped along with its headers.
        if (reply.status != 204)
            response += "Content-Type: " + reply.content_type + "\r\nContent-Length: "
                        + std::to_string(reply.body.size()) + "\r\n";
        response += "Connection: close\r\n\r\n";
        if (reply.status != 204)
            response += reply.body;
        std::size_t sent = 0;
        while (sent < response.size()) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error instead of a SIGPIPE that would end the test process.
            ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    // Guards m_routes and m_requests.
    std::mutex m_mutex;
    std::map<std::string, Reply> m_routes;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace updater_test
