#include "xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits for the child's exit on its pidfd, so no polling loop or sleep is
// needed. True when it exited (and was reaped) before the deadline.
bool wait_exit(pid_t pid, int pidfd, Clock::time_point deadline, int* status)
{
    pollfd p {pidfd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, remaining_ms(deadline));
        if (r > 0) {
            break;
        }
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void kill_and_reap(pid_t pid, int pidfd)
{
    int status = 0;
    kill(pid, SIGTERM);
    if (pidfd < 0 || !wait_exit(pid, pidfd, Clock::now() + std::chrono::seconds(5), &status)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
}

// Argument vectors are built before fork: the child may only call
// async-signal-safe functions.
std::vector<char*> c_arguments(std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (auto& a : argv) {
        out.push_back(a.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

XvfbServer::XvfbServer(pid_t pid, int pidfd, std::string display_name)
    : m_pid(pid), m_pidfd(pidfd), m_display_name(std::move(display_name))
{}

XvfbServer::~XvfbServer()
{
    kill_and_reap(m_pid, m_pidfd);
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start(const XvfbConfig& config, std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return fail(errno_text("pipe2"));
    }
    // -noreset: the server keeps its state (monitors, painted pixels) when
    // short-lived clients such as xrandr disconnect.
    std::vector<std::string> argv {"Xvfb",
                                   "-displayfd",
                                   std::to_string(fds[1]),
                                   "-screen",
                                   "0",
                                   std::to_string(config.width) + "x" + std::to_string(config.height) + "x"
                                       + std::to_string(config.depth),
                                   "-nolisten",
                                   "tcp",
                                   "-noreset"};
    argv.insert(argv.end(), config.extra_arguments.begin(), config.extra_arguments.end());
    auto args = c_arguments(argv);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return fail(errno_text("fork"));
    }
    if (pid == 0) {
        // A crashing test never runs the destructor; the server must not
        // outlive it. The check covers a parent that died before prctl.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        // Only the write end may survive exec: Xvfb writes its display there.
        fcntl(fds[1], F_SETFD, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    const int pidfd = open_pidfd(pid);

    std::string text;
    std::string failure;
    pollfd p {fds[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos) {
        const int r = poll(&p, 1, remaining_ms(until));
        if (r == 0) {
            failure = "Xvfb did not report its display in time";
            break;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno_text("poll");
            break;
        }
        char buffer[64];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = "Xvfb exited before reporting its display (is it installed?)";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (!failure.empty()) {
        kill_and_reap(pid, pidfd);
        return fail(failure);
    }
    text.erase(text.find('\n'));
    return std::unique_ptr<XvfbServer>(new XvfbServer(pid, pidfd, ":" + text));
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

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds deadline)
{
    if (argv.empty()) {
        return fail("no program given");
    }
    const auto until = Clock::now() + deadline;
    auto copy = argv;
    auto args = c_arguments(copy);
    const pid_t pid = fork();
    if (pid < 0) {
        return fail(errno_text("fork"));
    }
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        const std::string why = errno_text("pidfd_open");
        kill_and_reap(pid, -1);
        return fail(why);
    }
    int status = 0;
    if (!wait_exit(pid, pidfd, until, &status)) {
        kill_and_reap(pid, pidfd);
        return fail(argv[0] + " did not finish in time");
    }
    close(pidfd);
    if (WIFSIGNALED(status)) {
        return fail(argv[0] + " died of signal " + std::to_string(WTERMSIG(status)));
    }
    const int code = WEXITSTATUS(status);
    if (code == 127) {
        return fail(argv[0] + " could not be started (exit 127)");
    }
    return code;
}

} // namespace testsupport
