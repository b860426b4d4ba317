#pragma once
// A tiny HTTP/1.0 server on loopback for tests: serves fixed bodies by path
// and records every request line it receives.

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

class MiniHttp {
public:
    MiniHttp()
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_socket, 16);
        m_thread = std::thread([this] { serve(); });
    }
    ~MiniHttp()
    {
        m_stopping = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_thread.join();
    }

    void page(const std::string& path, const std::string& type, const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        m_pages[path] = {type, body};
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    void serve()
    {
        while (!m_stopping) {
            int client = accept(m_socket, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(got));
            }
            std::string line = head.substr(0, head.find("\r\n"));
            std::string path;
            auto first = line.find(' ');
            auto second = line.find(' ', first + 1);
            if (first != std::string::npos && second != std::string::npos)
                path = line.substr(first + 1, second - first - 1);
            std::string type = "text/plain";
            std::string body = "not found";
            int status = 404;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(path);
                auto found = m_pages.find(path.substr(0, path.find('?')));
                if (found != m_pages.end()) {
                    status = 200;
                    type = found->second.first;
                    body = found->second.second;
                }
            }
            std::string response = "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: " + type
                                   + "\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
                                   + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(client, response.data(), response.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_pages;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace testsupport
