#pragma once
// Programs a test starts: servers that say on their first line of output
// that they are ready (and end with the test), and tools run to completion.

#include "lumivora/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

using namespace lumivora::common::results;

// A program the test started; it ends with this object (SIGTERM, SIGKILL
// after 5 s) and also when the test process dies.
class ChildProcess {
public:
    // Starts argv and waits at most `deadline` for its first line of output.
    static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds deadline);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& first_line() const { return m_first_line; }

private:
    ChildProcess(pid_t pid, int pidfd, int output, std::string first_line);

    pid_t m_pid;
    int m_pidfd;
    int m_output;
    std::string m_first_line;
};

// Runs `argv` (looked up on PATH) and returns its exit code; fails when it
// cannot start, dies of a signal, or is still running after `deadline` (it is
// then killed).
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

} // namespace testsupport
