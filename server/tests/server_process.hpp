#pragma once
// Runs the real lumivora-server binary on a free loopback port for a test,
// with its own data folder, and stops it again. Every wait has a deadline.

#include "scratch_folder.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace servertest {

// A scratch folder under LUMIVORA_TEST_TMP when it is set (a run may put the
// servers' data on /dev/shm, where syncing costs nothing), else under /tmp.
class TempDir : public testsupport::ScratchFolder {
public:
    TempDir();
};

// A configuration file in a scratch folder of its own.
struct ConfigFile {
    explicit ConfigFile(const std::string& text) { write(text); }
    // Replaces the whole file.
    void write(const std::string& text) const { std::ofstream(path) << text; }
    void append(const std::string& text) const { std::ofstream(path, std::ios::app) << text; }

    TempDir dir;
    std::string path = dir.path() / "lumivora-server.conf";
};

class ServerProcess {
public:
    ServerProcess(std::string data_dir, std::vector<std::string> extra_args = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    const std::string& data_dir() const { return m_data_dir; }
    bool running();
    // SIGTERM, then waits for the exit; returns the exit status (-1 when it
    // had to be killed).
    int stop(std::chrono::seconds deadline = std::chrono::seconds(20));
    // SIGKILL, as a crash would; waits for the end.
    void kill_hard();
    pid_t pid() const { return m_pid; }
    // What the server wrote on its error stream (the request log).
    std::string log() const;

private:
    std::string m_data_dir;
    std::string m_log_path;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Waits (at most `deadline`) until at least `count` places of the server's
// log hold `text`.
bool log_shows(const ServerProcess& process, const std::string& text, std::size_t count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Runs the binary to completion with these arguments; returns its standard output.
std::string run_tool(const std::vector<std::string>& args, int* exit_status = nullptr);

const char* server_binary();

} // namespace servertest
