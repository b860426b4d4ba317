#include "output_copy.hpp"

#include "lumivora/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

namespace {

struct Copier {
    int file = -1;
    // Set at exit: what is in the pipes now is copied, then the copies end,
    // even while a child started meanwhile (a browser) holds a pipe open.
    std::atomic<bool> stopping {false};
    std::mutex file_mutex; // the two streams' lines do not interleave mid-write
    std::vector<std::thread> threads;
};

Copier* copier = nullptr;

bool write_all(int fd, const char* data, ssize_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// Moves what arrives on `from` to `to` (the stream's old target) and to the file.
void pump(int from, int to)
{
    char buffer[4096];
    for (;;) {
        pollfd ready {from, POLLIN, 0};
        int polled = ::poll(&ready, 1, 100);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled <= 0) {
            if (copier->stopping)
                break;
            continue;
        }
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        (void)write_all(to, buffer, got);
        std::lock_guard lock(copier->file_mutex);
        (void)write_all(copier->file, buffer, got);
    }
    // The descriptors stay open: the process is ending, and a late write
    // must not reach a reused one.
}

// At a normal exit: what stdio still holds goes out, the pipes close, and
// the copies finish before the process ends.
void finish()
{
    std::fflush(stdout);
    std::fflush(stderr);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    copier->stopping = true;
    for (auto& thread : copier->threads) {
        if (thread.joinable())
            thread.join();
    }
}

} // namespace

Status copy_output_to(const fs::path& file, std::uintmax_t rotate_at)
{
    if (copier)
        return fail("the output is copied already");
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return fail("cannot create " + file.parent_path().string() + ": " + error.message());
    if (fs::file_size(file, error) > rotate_at && !error)
        fs::rename(file, fs::path(file.string() + ".1"), error);
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (target < 0)
        return fail("cannot open " + file.string() + ": " + lumivora::common::error_text(errno));

    copier = new Copier;
    copier->file = target;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return fail("cannot copy the output: " + lumivora::common::error_text(errno));
        int original = ::fcntl(stream, F_DUPFD_CLOEXEC, 0);
        ::dup2(ends[1], stream);
        ::close(ends[1]);
        copier->threads.emplace_back(pump, ends[0], original);
    }
    // Lines reach the copy as they are written, not when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::atexit(finish);
    return {};
}

} // namespace shell
