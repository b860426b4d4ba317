/*
 * Forks an Xvfb that chooses its own display number and reports it through a pipe; the constructor
 * waits for that number and the destructor stops the server.
 */
#pragma once
// Starts a private Xvfb server for a test process and points DISPLAY at it.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "1280x800x24")
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "+extension", "RANDR", static_cast<char*>(nullptr));
            // After a failed exec the child must leave without running the parent's exit handlers.
            _exit(127);
        }
        // With the parent's copy of the write end open, a child that died would never show as end
        // of file.
        close(fds[1]);
        // Xvfb writes the display number once it accepts connections.
        pollfd ready{fds[0], POLLIN, 0};
        std::string number;
        // The 15 seconds apply to each byte. End of file or a timeout before any digit leaves the
        // number empty.
        while (poll(&ready, 1, 15000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start");
        m_display = ":" + number;
        setenv("DISPLAY", m_display.c_str(), 1);
    }
    ~Xvfb()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Collects the ended child, which would otherwise stay as a zombie.
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

} // namespace testsupport
