#pragma once
// A copy of the program's standard output and error in a file, for a user
// who wants a log to look at or send: the streams still go where they went,
// and every line also lands in the file.

#include "result.hpp"

#include <cstdint>
#include <filesystem>

namespace shell {

// Starts copying both streams to the end of `file` (created 0600 with its
// folder). A file beyond `rotate_at` bytes is first renamed to "<file>.1",
// replacing an older one, so that the log stays small. Lines written before
// a normal exit reach the file; a process that ends at once (_exit) may lose
// the last ones.
Status copy_output_to(const std::filesystem::path& file, std::uintmax_t rotate_at = 4 * 1024 * 1024);

} // namespace shell
