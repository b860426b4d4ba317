/*
 * Starts programs with fork and execvp and waits for their exit through a pidfd, which poll can
 * watch with a timeout where waitpid cannot. ChildProcess::start reads the child's output up to
 * the first newline; the object then owns the pid, the pidfd and the pipe's read end until its
 * destructor. run_program leaves the output alone and waits for the exit code. Each deadline
 * becomes one steady-clock time point, so repeated waits share the same budget.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, because poll takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Waits on the pidfd for the child's exit, then reaps it; false when the
// deadline came first.
bool wait_exit(pid_t pid, int pidfd, Clock::time_point deadline, int* status = nullptr)
{
    pollfd p {pidfd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, remaining_ms(deadline));
        if (r > 0) {
            break;
        }
        // Both the timeout and a poll error leave the child unreaped, so the caller can still
        // signal its pid. An interrupted poll repeats with the time that is left.
        if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    int ignored = 0;
    // The pidfd is readable once the child has exited, so this collects the status without a long
    // wait.
    while (waitpid(pid, status ? status : &ignored, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Takes a child that has not been reaped; after reaping, the pid could belong to another process.
// Without a pidfd there is no timed wait, and SIGKILL follows SIGTERM at once. Closes the pidfd
// but leaves the pipe to the caller.
void end_child(pid_t pid, int pidfd)
{
    kill(pid, SIGTERM);
    if (pidfd < 0 || !wait_exit(pid, pidfd, Clock::now() + std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
}

} // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd, int output, std::string first_line)
    : m_pid(pid), m_pidfd(pidfd), m_output(output), m_first_line(std::move(first_line))
{}

ChildProcess::~ChildProcess()
{
    // The child ends before the pipe closes, so what it writes while shutting down still has a
    // reader.
    end_child(m_pid, m_pidfd);
    close(m_output);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    // Built before fork: the child may only call async-signal-safe functions.
    std::vector<std::string> copy = argv;
    // These pointers lead into the strings of copy, which must stay unchanged until the exec.
    std::vector<char*> args;
    for (auto& a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int fds[2];
    // The child's original pipe ends close at execvp; the duplicate on stdout does not inherit the
    // flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return fail(errno_text("pipe2"));
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return fail(errno_text("fork"));
    }
    if (pid == 0) {
        // A crashing test never runs the destructor; the child must not
        // outlive it. The check covers a parent that died before prctl.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(fds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end, read would not report end of file, and a child that died
    // early would look merely slow.
    close(fds[1]);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    std::string text;
    std::string failure;
    pollfd p {fds[0], POLLIN, 0};
    // A read may bring part of a line or several lines, so the pieces are gathered until a newline
    // turns up.
    while (text.find('\n') == std::string::npos) {
        const int r = poll(&p, 1, remaining_ms(until));
        if (r == 0) {
            failure = argv[0] + " did not report readiness in time";
            break;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno_text("poll");
            break;
        }
        char buffer[256];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file: the write end is gone, as after the child's _exit(127) when execvp
        // fails.
        if (n <= 0) {
            failure = argv[0] + " exited before reporting readiness (is it installed?)";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!failure.empty()) {
        // No ChildProcess takes over on this path, so the child and both descriptors are dealt
        // with here.
        end_child(pid, pidfd);
        close(fds[0]);
        return fail(failure);
    }
    // Keeps the first line alone: "ready\nmore" becomes "ready".
    text.erase(text.find('\n'));
    // The read end stays open, so that later output never hits a closed pipe.
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, fds[0], text));
}

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds deadline)
{
    if (argv.empty()) {
        return fail("no program given");
    }
    const auto until = Clock::now() + deadline;
    auto copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return fail(errno_text("fork"));
    }
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // The text is taken first because the calls in end_child may change errno.
        const std::string why = errno_text("pidfd_open");
        end_child(pid, -1);
        return fail(why);
    }
    int status = 0;
    if (!wait_exit(pid, pidfd, until, &status)) {
        end_child(pid, pidfd);
        return fail(argv[0] + " did not finish in time");
    }
    // wait_exit has already reaped the child, so just the descriptor is left to release.
    close(pidfd);
    if (WIFSIGNALED(status)) {
        return fail(argv[0] + " died of signal " + std::to_string(WTERMSIG(status)));
    }
    const int code = WEXITSTATUS(status);
    // The child branch above exits with 127 when execvp fails, so a program that itself returns
    // 127 is reported the same way.
    if (code == 127) {
        return fail(argv[0] + " could not be started (exit 127)");
    }
    return code;
}

} // namespace testsupport
