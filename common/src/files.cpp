/*
 * Writes files by staging: the bytes go to a temporary file that is flushed and closed, and only
 * then does a link or rename give it its final name, followed by a flush of the folder.
 * write_new_file and replace_file are the two short paths through StagedFile, whose path is
 * non-empty exactly while a temporary name is still owed a removal. The readers collect a file
 * through a fixed buffer until end of file, one without a bound and one with a type and size
 * check. set_aside renames a path to a free name beside it. Failures carry the step and the errno,
 * saved before any clean-up call can change it.
 */
#include "lumivora/files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <ctime>
#include <unistd.h>

namespace lumivora::common {

namespace fs = std::filesystem;

namespace {

// A bare name such as "notes.txt" has an empty parent, and opening an empty path fails, so the
// current folder is spelled out as ".".
fs::path folder_of(const fs::path& path)
{
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// 0, or the errno of the write that failed; a write that makes no progress
// counts as an I/O error.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        // A write may take only part of the bytes: after 4096 of 10000, the next round offers the
        // remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// O_EXCL makes an existing name fail with EEXIST instead of being opened, which the retry in
// StagedFile::beside relies on.
int open_new(const fs::path& path, const FileMode& mode)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.create);
}

// Writes the bytes, sets the permissions and flushes the file to disk; the
// descriptor is closed in every case.
FileStatus fill(int fd, std::string_view bytes, const FileMode& mode, const fs::path* lending_mode)
{
    // Only a regular file lends its mode, and only the permission bits pass the mask: 0100640
    // gives 0640. If there is no such file or fchmod fails, the mode from creation stays and
    // writing goes on.
    if (lending_mode && !mode.exact) {
        struct stat existing {};
        if (::stat(lending_mode->c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            (void)::fchmod(fd, existing.st_mode & 07777);
    }
    // The first failure ends the chain and is the one reported. The exact mode is set before
    // fsync, so the flush comes after the last change to the file.
    std::optional<FileError> failure;
    if (int error = write_all(fd, bytes))
        failure = FileError {FileStep::write, error};
    else if (mode.exact && ::fchmod(fd, *mode.exact) != 0)
        failure = FileError {FileStep::mode, errno};
    else if (::fsync(fd) != 0)
        failure = FileError {FileStep::sync, errno};
    // close stands on the left so that it runs after a failure too; its own error counts only when
    // nothing failed earlier.
    if (::close(fd) != 0 && !failure)
        failure = FileError {FileStep::close, errno};
    if (failure)
        return *failure;
    return {};
}

// Makes a name given in the folder durable.
FileStatus sync_folder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FileError {FileStep::open_folder, errno};
    int synced = ::fsync(fd);
    // Saved here because close may overwrite errno.
    int error = errno;
    ::close(fd);
    if (synced != 0)
        return FileError {FileStep::sync_folder, error};
    return {};
}

} // namespace

std::string error_text(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

StagedFile StagedFile::beside(const fs::path& target, std::string_view bytes, const FileMode& mode,
                              bool keep_target_mode)
{
    const fs::path folder = folder_of(target);
    std::random_device random;
    // Only a name collision is worth another random number; any other error ends the loop at once.
    // After 16 collisions the result is EEXIST at the create step.
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%d.%08x.tmp", static_cast<int>(::getpid()), random());
        // The same folder keeps both names on one file system, which link and rename need. For
        // "a/b.json" and process 42 the name looks like "a/.b.json.42.0012ab34.tmp".
        fs::path temporary = folder / ("." + target.filename().string() + suffix);
        int fd = open_new(temporary, mode);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return StagedFile({}, FileError {FileStep::create, errno});
        FileStatus filled = fill(fd, bytes, mode, keep_target_mode ? &target : nullptr);
        if (!filled) {
            ::unlink(temporary.c_str());
            // The temporary name is already gone, so the object gets an empty path and its
            // destructor removes nothing.
            return StagedFile({}, filled);
        }
        return StagedFile(std::move(temporary), {});
    }
    return StagedFile({}, FileError {FileStep::create, EEXIST});
}

StagedFile StagedFile::at(fs::path temporary, std::string_view bytes, const FileMode& mode)
{
    // The caller chose the name, so there is no retry: a taken one comes back as EEXIST at the
    // create step.
    int fd = open_new(temporary, mode);
    if (fd < 0)
        return StagedFile({}, FileError {FileStep::create, errno});
    FileStatus filled = fill(fd, bytes, mode, nullptr);
    if (!filled) {
        ::unlink(temporary.c_str());
        return StagedFile({}, filled);
    }
    return StagedFile(std::move(temporary), {});
}

StagedFile::~StagedFile()
{
    // The path is empty after publishing, after a failed staging and in a moved-from object.
    if (!m_path.empty())
        ::unlink(m_path.c_str());
}

FileStatus StagedFile::publish_new(const fs::path& target, WithoutLinks without_links)
{
    if (!m_status)
        return m_status;
    // link refuses an existing target in the same step that creates the name. Afterwards the file
    // has two names, and the temporary one is dropped.
    if (::link(m_path.c_str(), target.c_str()) == 0) {
        ::unlink(m_path.c_str());
        m_path.clear();
        return sync_folder(folder_of(target));
    }
    int error = errno;
    if (error == EEXIST || without_links == WithoutLinks::fail)
        return FileError {FileStep::place, error};
    if (::syscall(SYS_renameat2, AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), 1 /* RENAME_NOREPLACE */) != 0) {
        if (errno == EEXIST)
            return FileError {FileStep::place, EEXIST};
        std::error_code ignored;
        if (fs::exists(target, ignored))
            return FileError {FileStep::place, EEXIST};
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return FileError {FileStep::place, errno};
    }
    // The rename has used up the temporary name. Clearing the path before the folder flush means a
    // failed flush still leaves the file published.
    m_path.clear();
    return sync_folder(folder_of(target));
}

FileStatus StagedFile::publish_replacing(const fs::path& target)
{
    if (!m_status)
        return m_status;
    if (::rename(m_path.c_str(), target.c_str()) != 0)
        return FileError {FileStep::place, errno};
    m_path.clear();
    return sync_folder(folder_of(target));
}

FileStatus write_new_file(const fs::path& path, std::string_view bytes, const FileMode& mode,
                          WithoutLinks without_links)
{
    StagedFile staged = StagedFile::beside(path, bytes, mode);
    if (!staged.status())
        return staged.status();
    return staged.publish_new(path, without_links);
}

FileStatus replace_file(const fs::path& path, std::string_view bytes, const FileMode& mode)
{
    // The last argument lends the old file's permissions to the new one; when there is no old
    // file, mode.create and the umask decide.
    StagedFile staged = StagedFile::beside(path, bytes, mode, true);
    if (!staged.status())
        return staged.status();
    return staged.publish_replacing(path);
}

FileResult<std::string> read_whole_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FileError {FileStep::open, errno};
    std::string content;
    struct stat info {};
    // The size is only a hint for the reservation; the loop below reads until end of file whatever
    // it says.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int error = errno;
            ::close(fd);
            return FileError {FileStep::read, error};
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

FileResult<std::string> read_regular_file(const fs::path& path, std::size_t most, Links links)
{
    // O_NONBLOCK lets a FIFO without a writer open at once, so that the kind check below can turn
    // it away.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return FileError {FileStep::open, errno};
    // The braced argument reads errno before the body runs, so close cannot change the reported
    // code.
    auto failing = [fd](FileError error) {
        ::close(fd);
        return error;
    };
    struct stat info {};
    // Asking the descriptor, not the path, ensures that the file checked is the one read, even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
        return failing({FileStep::read, errno});
    if (!S_ISREG(info.st_mode))
        return failing({FileStep::kind, S_ISDIR(info.st_mode) ? EISDIR : EINVAL});
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > most)
        return failing({FileStep::size, EFBIG});
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        // One byte past the bound is enough to tell a file that grew.
        std::size_t room = most - content.size();
        // The content never exceeds `most`, so the subtraction cannot wrap. With most = 10 and 10
        // bytes held, room is 0 and one byte is requested: getting it means EFBIG, getting none
        // means the file ended exactly at the bound.
        std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
        ssize_t got = ::read(fd, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failing({FileStep::read, errno});
        if (got == 0)
            break;
        if (static_cast<std::size_t>(got) > most - content.size())
            return failing({FileStep::size, EFBIG});
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

namespace {

// For "a.json" at second 1700000000, attempt 0 gives "a.json.damaged-1700000000" and attempt 2
// adds "-2".
fs::path damaged_name(const fs::path& path, std::int64_t seconds, int attempt)
{
    fs::path aside = path;
    aside += ".damaged-" + std::to_string(seconds);
    if (attempt > 0)
        aside += "-" + std::to_string(attempt);
    return aside;
}

} // namespace

FileResult<fs::path> set_aside(const fs::path& path)
{
    // Taken once, so that the attempts differ only in their number.
    auto seconds = static_cast<std::int64_t>(::time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path aside = damaged_name(path, seconds, attempt);
        if (::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 1 /* RENAME_NOREPLACE */) == 0)
            return aside;
        if (errno == EEXIST)
            continue;
        // These two codes lead to the fallback below; others, such as ENOENT for a missing source,
        // are returned.
        if (errno != EINVAL && errno != ENOSYS)
            return FileError {FileStep::place, errno};
        // No renameat2 here: a free name, then a plain rename, which a
        // simultaneous writer could race (and then lose only its own name).
        struct stat taken {};
        // lstat looks at the name itself, so a dangling link counts as taken too.
        if (::lstat(aside.c_str(), &taken) == 0)
            continue;
        if (::rename(path.c_str(), aside.c_str()) != 0)
            return FileError {FileStep::place, errno};
        return aside;
    }
    return FileError {FileStep::place, EEXIST};
}

} // namespace lumivora::common
