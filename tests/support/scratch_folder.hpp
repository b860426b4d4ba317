#pragma once
// A fresh folder for one test, removed with everything in it when the object
// ends.

#include "lumivora/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

class ScratchFolder {
public:
    // Made as `<parent>/lumivora-<tag>-XXXXXX`, a name no other run can take.
    explicit ScratchFolder(const std::string& tag,
                           const std::filesystem::path& parent = std::filesystem::temp_directory_path())
    {
        std::string pattern = (parent / ("lumivora-" + tag + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder in " + parent.string() + ": "
                                     + lumivora::common::error_text(errno));
        m_path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The bytes of a file a test made or expects; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace testsupport
