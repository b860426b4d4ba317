#include "xvfb_server.hpp"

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
    auto process = ChildProcess::start(argv, deadline);
    if (!process)
        return fail(process.error());
    std::string display = ":" + (*process)->first_line();
    return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(*process), std::move(display)));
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
