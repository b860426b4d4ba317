#pragma once
// A private Xvfb for tests and benchmarks (run_program, from
// child_process.hpp, runs X tools against it). Not part of the program.

#include "child_process.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct XvfbConfig {
    unsigned width = 1280;
    unsigned height = 480;
    unsigned depth = 24;
    std::vector<std::string> extra_arguments; // e.g. {"-extension", "MIT-SHM"}
};

class XvfbServer {
public:
    // Starts Xvfb and waits (at most `deadline`) for it to report its display.
    static Result<std::unique_ptr<XvfbServer>> start(const XvfbConfig& config,
                                                     std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // Ends the server: SIGTERM, then SIGKILL if it has not gone within 5 s.
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display_name() const { return m_display_name; }

private:
    XvfbServer(std::unique_ptr<ChildProcess> process, std::string display_name);

    std::unique_ptr<ChildProcess> m_process;
    std::string m_display_name;
};

// An Xvfb that is the whole test process's display: DISPLAY points at it for
// the object's lifetime. Throws when Xvfb cannot start, so a test binary
// without a display ends at once with the reason.
class ProcessDisplay {
public:
    explicit ProcessDisplay(const XvfbConfig& config = XvfbConfig {1280, 800, 24, {}});
    const std::string& display_name() const { return m_server->display_name(); }

private:
    std::unique_ptr<XvfbServer> m_server;
};

} // namespace testsupport
