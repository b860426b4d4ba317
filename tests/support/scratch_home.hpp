#pragma once
// A fresh folder as HOME for one test, with the XDG folder variables cleared,
// so that the code under test finds the base-directory defaults there. The
// previous values come back when it ends.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testsupport {

class ScratchHome {
public:
    explicit ScratchHome(const std::string& tag)
        : m_path(std::filesystem::temp_directory_path() / ("lumivora-" + tag + "-" + std::to_string(::getpid())))
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
        setenv("HOME", m_path.c_str(), 1);
    }
    ~ScratchHome()
    {
        // A test may have taken rights away inside; give them back to clean up.
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(m_path, ignored);
        for (auto& [name, value] : m_saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

} // namespace testsupport
