#include "known_folders.hpp"

#include "lumivora/files.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

namespace shell {

namespace {

// The file has a dozen short lines; far past that it is not one.
constexpr std::size_t user_dirs_file_limit = 64 * 1024;

std::optional<std::filesystem::path> home_dir()
{
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::nullopt;
    return std::filesystem::path(home);
}

// An XDG base directory variable is used only when it holds an absolute path.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback_below_home)
{
    const char* value = std::getenv(variable);
    if (value && value[0] == '/')
        return std::filesystem::path(value);
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / fallback_below_home;
}

// Reads one entry of user-dirs.dirs, whose lines look like
// XDG_PICTURES_DIR="$HOME/Pictures". Only "$HOME/..." and absolute values are
// valid there.
std::optional<std::filesystem::path> user_dir_entry(const std::string& key)
{
    auto config = config_dir();
    if (!config)
        return std::nullopt;
    // Anything could hold the name: only a regular file of a plausible size
    // is read (a FIFO would hang the reader, /dev/zero fill the memory), and
    // anything else counts as no file.
    auto content = lumivora::common::read_regular_file(*config / "user-dirs.dirs", user_dirs_file_limit);
    if (!content)
        return std::nullopt;
    std::istringstream file(*content);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            return std::nullopt;
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            auto home = home_dir();
            if (!home)
                return std::nullopt;
            std::string rest = value.substr(5);
            if (!rest.empty() && rest.front() == '/')
                rest.erase(0, 1);
            // "$HOME/" alone means the folder is disabled; fall back like an absent entry.
            if (rest.empty())
                return std::nullopt;
            return *home / rest;
        }
        if (!value.empty() && value.front() == '/')
            return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> config_dir()
{
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_dir()
{
    return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> pictures_dir()
{
    if (auto configured = user_dir_entry("XDG_PICTURES_DIR"))
        return configured;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / "Pictures";
}

std::filesystem::path program_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("lumivora") : path;
}

} // namespace shell
