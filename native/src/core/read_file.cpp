/*
 * Reads a file in 4 KiB steps until end of file, returning its bytes or the failed step's errno.
 */
#include "read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace lumivora::core {

std::variant<std::string, FileReadFailure> read_whole_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FileReadFailure{true, errno};
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal came before any data, so retrying loses nothing.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first, since close may overwrite errno.
            int error = errno;
            ::close(fd);
            return FileReadFailure{false, error};
        }
        // An empty file stops here at once and gives an empty string.
        if (got == 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return content;
}

} // namespace lumivora::core
