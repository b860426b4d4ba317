#pragma once
// A private Xvfb for tests and benchmarks, and a way to run X tools against
// it. Not part of the program.

#include "../../result.hpp"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace shell::x11::testing {

struct XvfbConfig {
    unsigned width = 1280;
    unsigned height = 480;
    unsigned depth = 24;
    std::vector<std::string> extra_arguments;  // e.g. {"-extension", "MIT-SHM"}
};

class XvfbServer {
public:
    // Starts Xvfb and waits (at most `deadline`) for it to report its display.
    static Result<std::unique_ptr<XvfbServer>> start(
        const XvfbConfig& config, std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // Ends the server: SIGTERM, then SIGKILL if it has not gone within 5 s.
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display_name() const { return m_display_name; }

private:
    XvfbServer(pid_t pid, int pidfd, std::string display_name);

    pid_t m_pid;
    int m_pidfd;
    std::string m_display_name;
};

// Runs `argv` (looked up on PATH) and returns its exit code; fails when it
// cannot start, dies of a signal, or is still running after `deadline` (it is
// then killed).
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

} // namespace shell::x11::testing
