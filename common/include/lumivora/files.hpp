#pragma once
// Writing files so that a crash leaves either the old content or the new one,
// never a part: the bytes go to a temporary file, which is written whole,
// flushed to disk and only then given its final name; the folder is flushed
// after that so that the name lasts too. Also reading a whole file, and the
// text of an errno value. Every failure says which step failed and its errno,
// so that each caller words its own message.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumivora::common {

// The text of an errno value, as strerror words it ("No such file or directory").
std::string error_text(int code);

enum class FileStep {
    open,        // opening the file to read it
    kind,        // it is not a regular file (a folder, a FIFO, a device)
    size,        // it is larger than the reader accepts (EFBIG)
    read,        // reading it
    create,      // creating the new (temporary) file
    write,       // writing its bytes
    mode,        // setting its permissions
    sync,        // flushing it to disk
    close,       // closing it
    place,       // giving it its final name (EEXIST: a file of that name is there)
    open_folder, // opening its folder to flush the name
    sync_folder, // flushing the folder
};

struct FileError {
    FileStep step = FileStep::open;
    int code = 0; // errno

    std::string text() const { return step == FileStep::kind ? "not a regular file" : error_text(code); }
};

// A value or the failed step.
template <typename T>
class [[nodiscard]] FileResult {
public:
    FileResult(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    FileResult(FileError error) : m_state(std::in_place_index<1>, error) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const FileError& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, FileError> m_state;
};

template <>
class [[nodiscard]] FileResult<void> {
public:
    FileResult() = default;
    FileResult(FileError error) : m_error(error) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const FileError& error() const { return *m_error; }
    // The new content is under its final name: all worked, or only flushing
    // the folder afterwards failed (the name may then not survive a crash).
    bool in_place() const
    {
        return !m_error || m_error->step == FileStep::open_folder || m_error->step == FileStep::sync_folder;
    }

private:
    std::optional<FileError> m_error;
};

using FileStatus = FileResult<void>;

// The permissions of a new file.
struct FileMode {
    // Given to open(), so the umask applies: 0666 leaves it to the user's umask.
    mode_t create = 0666;
    // When set, the file gets exactly this once written, whatever the umask.
    std::optional<mode_t> exact;

    // Created with `mode`, less what the umask takes away.
    static FileMode umasked(mode_t mode) { return {mode, std::nullopt}; }
    // Private (0600) while it is written, then exactly `mode`.
    static FileMode exactly(mode_t mode) { return {0600, mode}; }
};

// What publish_new does on a file system without hard links (some FUSE and
// network file systems): fail with link()'s error, or rename without
// replacing (renameat2), and where that is missing too, rename after
// checking that the name is free, which a simultaneous writer can race.
enum class WithoutLinks { fail, rename };

// A complete temporary file, flushed to disk, waiting for its final name.
// The temporary name is removed when the object ends unless the file was
// published.
class StagedFile {
public:
    // In the target's folder, under a hidden name of its own
    // (".NAME.PID.RANDOM.tmp"). With keep_target_mode, a file already at
    // the target lends the new one its permissions (unless mode.exact).
    static StagedFile beside(const std::filesystem::path& target, std::string_view bytes, const FileMode& mode = {},
                             bool keep_target_mode = false);
    // Under exactly this name, which must not exist: for a folder that only
    // this program writes (a private staging folder, an incoming folder).
    static StagedFile at(std::filesystem::path temporary, std::string_view bytes, const FileMode& mode = {});

    StagedFile(StagedFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {})), m_status(std::move(other.m_status))
    {}
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    // Whether writing worked; nothing else can be done with a failed one.
    const FileStatus& status() const { return m_status; }
    const std::filesystem::path& path() const { return m_path; }

    // Gives the file the name `target` (any folder of the same file system)
    // unless a file of that name exists, which fails with EEXIST at the
    // place step and keeps the file staged for another name. By a hard link,
    // which is atomic: of several simultaneous writers exactly one succeeds.
    FileStatus publish_new(const std::filesystem::path& target, WithoutLinks without_links = WithoutLinks::fail);
    // Renames the file over `target`, which is replaced atomically.
    FileStatus publish_replacing(const std::filesystem::path& target);

private:
    StagedFile(std::filesystem::path path, FileStatus status) : m_path(std::move(path)), m_status(std::move(status)) {}

    std::filesystem::path m_path;
    FileStatus m_status;
};

// Writes a new file that appears whole or not at all; fails with EEXIST at
// the place step when a file of that name exists (which is left alone). Of
// several simultaneous writers of one name exactly one succeeds.
FileStatus write_new_file(const std::filesystem::path& path, std::string_view bytes, const FileMode& mode = {},
                          WithoutLinks without_links = WithoutLinks::fail);

// Replaces the file (or creates it) atomically: readers see the old content
// or the new one. A replaced file keeps its permissions unless mode.exact is
// given. The folder must exist.
FileStatus replace_file(const std::filesystem::path& path, std::string_view bytes, const FileMode& mode = {});

// The whole file; a failure to open it (ENOENT: it is not there) is the open
// step, any later one the read step.
FileResult<std::string> read_whole_file(const std::filesystem::path& path);

// Whether a read follows a symbolic link at the path's last component.
enum class Links { follow, refuse };

// The whole file, when it is a regular file of at most `most` bytes: for
// the files a program reads at start, which anything could have replaced.
// It is opened without waiting (a FIFO cannot hang the reader) and looked
// at before a byte is read: anything but a regular file (a folder, a FIFO,
// a device) fails at the kind step, a larger file (a huge sparse one, one
// that grows while it is read) at the size step, so that neither /dev/zero
// nor a huge file can fill the memory. With Links::refuse a symbolic link
// fails to open (ELOOP).
FileResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t most,
                                          Links links = Links::follow);

// Moves whatever is at `path` (a file, a folder, a FIFO, a link: the name
// itself, never what a link points to) to "NAME.damaged-SECONDS" beside
// it, or "NAME.damaged-SECONDS-N" when that is taken, so that a fresh one
// can take its place. Returns the new name; fails at the place step.
FileResult<std::filesystem::path> set_aside(const std::filesystem::path& path);

} // namespace lumivora::common
