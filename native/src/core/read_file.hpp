#pragma once
// Reading a whole file as a value: every way it can fail (nothing there, a
// folder in the file's place, no access, an I/O error) comes back as which
// step failed and why, never as an exception.

#include <filesystem>
#include <string>
#include <variant>

namespace lumivora::core {

struct FileReadFailure {
    bool at_open = false;  // opening failed; otherwise reading did
    int error = 0;         // errno
};

std::variant<std::string, FileReadFailure> read_whole_file(const std::filesystem::path& path);

} // namespace lumivora::core
