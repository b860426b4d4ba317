/*
 * Starts the server binary as a child process and follows it through a pipe, a log file and its
 * exit status. ServerProcess reads standard output until the port is announced, while the error
 * stream goes to a file that log() and log_shows() read again on demand; stop() asks for an end
 * and forces it after a deadline. run_tool() uses the same helpers for a run that ends by itself.
 * A pid of -1 means that there is no child left to signal or wait for.
 */
#include "server_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace servertest {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd, int stderr_fd)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so 1 and 2 survive the exec while the
        // originals, opened with O_CLOEXEC, disappear.
        dup2(stdout_fd, 1);
        dup2(stderr_fd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output that
        // the child inherited from the test process.
        _exit(127);
    }
    return pid;
}

// Waits for the child with a deadline; -2 when it is still running then.
int wait_exit(pid_t pid, Clock::duration deadline)
{
    int status = 0;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // A pidfd becomes readable when the process ends, which lets poll wait with a time limit that
    // waitpid does not offer.
    if (pidfd >= 0) {
        pollfd pfd {pidfd, POLLIN, 0};
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
        poll(&pfd, 1, static_cast<int>(ms));
        close(pidfd);
    }
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done != pid)
        return -2;
    // Exit codes are 0 to 255, so -1 for death by a signal and -2 for "still running" cannot be
    // mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the pipe into `output` until `done(output)` holds, the writer closes
// it or `deadline` has passed.
template <class Done>
void read_until(int fd, Clock::duration deadline, std::string& output, Done done)
{
    const auto until = Clock::now() + deadline;
    while (!done(output)) {
        // The deadline covers the whole call: after 3 of 20 seconds the next poll waits at most
        // 17, however often output trickles in.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd pfd {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

const char* server_binary()
{
    const char* from_env = std::getenv("LUMIVORA_SERVER");
    return from_env && *from_env ? from_env : LUMIVORA_SERVER_BINARY;
}

TempDir::TempDir()
    : ScratchFolder("server-test", std::getenv("LUMIVORA_TEST_TMP") ? std::getenv("LUMIVORA_TEST_TMP") : "/tmp")
{}

// m_log_path is built from the member m_data_dir, not from the moved-from argument; this relies on
// m_data_dir being declared first. The log lies beside the data folder, not in it.
ServerProcess::ServerProcess(std::string data_dir, std::vector<std::string> extra_args)
    : m_data_dir(std::move(data_dir)), m_log_path(m_data_dir + ".log")
{
    // Port 0 lets the system pick a free port, so servers of tests running side by side do not
    // collide.
    std::vector<std::string> args = {server_binary(), "--listen", "127.0.0.1:0", "--data-dir", m_data_dir};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int log_fd = open(m_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_pid = spawn(args, pipe_fds[1], log_fd);
    // The child holds its own copy. While this one stayed open, the pipe would not report its end
    // if the server died before announcing a port.
    close(pipe_fds[1]);
    close(log_fd);

    // The server announces its port on its first output line.
    std::string output;
    const std::regex announce(R"(listening on http://127\.0\.0\.1:(\d+))");
    std::smatch match;
    // The match is taken again after every read, so it always points into
    // the output as it stands.
    read_until(pipe_fds[0], std::chrono::seconds(20), output,
               [&](const std::string& text) { return std::regex_search(text, match, announce); });
    close(pipe_fds[0]);
    if (match.empty()) {
        // A constructor that throws gets no destructor call, so the child has to be ended and
        // reaped here.
        stop();
        throw std::runtime_error("the server did not start: " + output + log());
    }
    m_port = std::stoi(match[1]);
}

ServerProcess::~ServerProcess()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove(m_log_path, ignored);
}

void ServerProcess::kill_hard()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    // Waits without a deadline, since SIGKILL cannot be caught, and reaps the child.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

bool ServerProcess::running()
{
    return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0;
}

int ServerProcess::stop(std::chrono::seconds deadline)
{
    if (m_pid <= 0)
        return 0;
    kill(m_pid, SIGTERM);
    int status = wait_exit(m_pid, deadline);
    if (status == -2) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        status = -1;
    }
    // Makes a second stop(), such as the destructor's after an explicit one, return 0 without
    // signalling a pid that may by then belong to another process.
    m_pid = -1;
    return status;
}

std::string ServerProcess::log() const
{
    std::ifstream in(m_log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string run_tool(const std::vector<std::string>& args, int* exit_status)
{
    std::vector<std::string> full = {server_binary()};
    full.insert(full.end(), args.begin(), args.end());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The tool's error stream is dropped; callers get standard output and the exit status only.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawn(full, pipe_fds[1], devnull);
    close(pipe_fds[1]);
    close(devnull);
    std::string output;
    // To the end: the tool closes its output when it exits.
    read_until(pipe_fds[0], std::chrono::seconds(30), output, [](const std::string&) { return false; });
    close(pipe_fds[0]);
    int status = wait_exit(pid, std::chrono::seconds(10));
    // The tool closed its output or ran out of time but has not exited. It is killed, and the
    // caller sees -2 as its status.
    if (status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (exit_status)
        *exit_status = status;
    return output;
}

bool log_shows(const ServerProcess& process, const std::string& text, std::size_t count,
               std::chrono::milliseconds deadline)
{
    // The whole log is read and counted afresh every 20 ms, so `count` includes lines from before
    // the call.
    for (auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
        const std::string log = process.log();
        std::size_t seen = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++seen;
        if (seen >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace servertest
