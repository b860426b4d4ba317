#include "engine_processes.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace shell::gtk {

namespace {

// The name the kernel keeps for the engine's network process (15 bytes).
constexpr const char* network_process_name = "WebKitNetworkPr";

// The parent's pid and the name of a process, from /proc/<pid>/stat.
bool read_stat(const std::filesystem::path& stat, pid_t& parent, std::string& name)
{
    std::ifstream file(stat);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    name = text.substr(open + 1, close - open - 1);
    // After ") ": the state, then the parent's pid.
    auto fields = text.substr(close + 2);
    auto space = fields.find(' ');
    if (space == std::string::npos)
        return false;
    try {
        parent = static_cast<pid_t>(std::stol(fields.substr(space + 1)));
    } catch (...) {
        return false;
    }
    return true;
}

} // namespace

int end_idle_network_process()
{
    int ended = 0;
    pid_t self = getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t parent = 0;
        std::string command;
        if (!read_stat(entry.path() / "stat", parent, command))
            continue;
        // Only a child of ours, by its exact name.
        if (parent == self && command == network_process_name
            && kill(static_cast<pid_t>(std::stol(name)), SIGTERM) == 0)
            ++ended;
    }
    return ended;
}

} // namespace shell::gtk
