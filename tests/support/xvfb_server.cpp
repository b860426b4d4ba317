#include "xvfb_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

XvfbServer::XvfbServer(std::unique_ptr<ChildProcess> process, std::string display_name)
    : m_process(std::move(process)), m_display_name(std::move(display_name))
{}

XvfbServer::~XvfbServer() = default;

Result<std::unique_ptr<XvfbServer>> XvfbServer::start(const XvfbConfig& config, std::chrono::milliseconds deadline)
{
    // Xvfb writes its display number to standard output once it accepts
    // connections. -noreset: the server keeps its state (monitors, painted
    // pixels) when short-lived clients such as xrandr disconnect.
    std::vector<std::string> argv {
        "Xvfb",
        "-displayfd",
        "1",
        "-screen",
        "0",
        std::to_string(config.width) + "x" + std::to_string(config.height) + "x" + std::to_string(config.depth),
        "-nolisten",
        "tcp",
        "-noreset"};
    argv.insert(argv.end(), config.extra_arguments.begin(), config.extra_arguments.end());
    // Servers that start at the same moment can pick the same free display
    // number; the one that loses the lock file exits at once, and a new start
    // picks the next free number.
    auto until = std::chrono::steady_clock::now() + deadline;
    for (int attempt = 1;; ++attempt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto process = ChildProcess::start(argv, std::max(left, std::chrono::milliseconds(1000)));
        if (process) {
            std::string display = ":" + (*process)->first_line();
            return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(*process), std::move(display)));
        }
        if (attempt == 8 || std::chrono::steady_clock::now() >= until)
            return fail(process.error());
    }
}

ProcessDisplay::ProcessDisplay(const XvfbConfig& config)
{
    auto started = XvfbServer::start(config);
    if (!started) {
        throw std::runtime_error("cannot start Xvfb: " + started.error());
    }
    m_server = std::move(started.value());
    setenv("DISPLAY", m_server->display_name().c_str(), 1);
}

} // namespace testsupport
