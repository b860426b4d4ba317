#include "file_blobs.hpp"

#include "ids.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace share {

namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

Status write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("cannot write an image file"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status sync_folder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("cannot open " + folder));
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) return fail(os_error("cannot sync " + folder));
    return {};
}

} // namespace

Result<std::unique_ptr<FileBlobs>> FileBlobs::open(const std::string& root)
{
    std::error_code error;
    std::filesystem::create_directories(root + "/.incoming", error);
    if (error) return fail("cannot create " + root + ": " + error.message());
    return std::unique_ptr<FileBlobs>(new FileBlobs(root));
}

std::string FileBlobs::path_of(std::string_view id) const
{
    return m_root + "/" + std::string(id.substr(0, 2)) + "/" + std::string(id) + ".png";
}

Status FileBlobs::put(std::string_view id, std::string_view bytes)
{
    if (!is_random_id(id)) return fail("refused a malformed image identifier");
    const std::string folder = m_root + "/" + std::string(id.substr(0, 2));
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return fail(os_error("cannot create " + folder));
    const std::string temp = m_root + "/.incoming/" + std::string(id) + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return fail(os_error("cannot create an image file"));
    Status status = write_all(fd, bytes);
    if (status && ::fsync(fd) != 0) status = fail(os_error("cannot sync an image file"));
    if (::close(fd) != 0 && status) status = fail(os_error("cannot close an image file"));
    // link() rather than rename(): it never replaces an existing image.
    if (status && ::link(temp.c_str(), path_of(id).c_str()) != 0) status = fail(os_error("cannot store an image file"));
    ::unlink(temp.c_str());
    if (!status) return status;
    return sync_folder(folder);
}

Result<std::optional<std::string>> FileBlobs::get(std::string_view id)
{
    if (!is_random_id(id)) return std::optional<std::string>();
    return read_whole_file(path_of(id));
}

Status FileBlobs::remove(std::string_view id)
{
    if (!is_random_id(id)) return fail("refused a malformed image identifier");
    if (::unlink(path_of(id).c_str()) != 0 && errno != ENOENT) return fail(os_error("cannot remove an image file"));
    return {};
}

namespace {

bool written_before(const std::filesystem::path& path, std::int64_t before)
{
    if (before == 0) return true;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && static_cast<std::int64_t>(info.st_mtime) < before;
}

} // namespace

Status FileBlobs::remove_partial_files(std::int64_t before)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_root + "/.incoming", error))
        if (written_before(entry.path(), before)) std::filesystem::remove(entry.path(), error);
    if (error) return fail("cannot clear " + m_root + "/.incoming: " + error.message());
    return {};
}

Result<std::vector<std::string>> FileBlobs::orphan_candidates(std::int64_t before)
{
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator(m_root, error)) {
        const std::string prefix = folder.path().filename().string();
        if (!folder.is_directory() || prefix.size() != 2 || prefix[0] == '.') continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 36 && name.compare(32, 4, ".png") == 0 && is_random_id(name.substr(0, 32)) &&
                name.compare(0, 2, prefix) == 0 && written_before(entry.path(), before))
                out.push_back(name.substr(0, 32));
        }
        if (error) break;
    }
    if (error) return fail("cannot list " + m_root + ": " + error.message());
    return out;
}

Result<std::optional<std::string>> read_whole_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(os_error("cannot open " + path));
    }
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string reason = os_error("cannot read " + path);
            ::close(fd);
            return fail(reason);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(content));
}

} // namespace share
