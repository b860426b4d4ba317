/*
 * Keeps each image as a file in a folder named after the first two characters of its identifier.
 * put writes the bytes to a staging file under .incoming and then links it to the path from which
 * get and remove will take it. Identifiers are checked before they become part of a path. The two
 * clean-up methods go by file names and modification times: one clears the staging folder, the
 * other lists stored images for the caller to check.
 */
#include "file_blobs.hpp"

#include "ids.hpp"
#include "lumivora/files.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace share {

namespace {

using lumivora::common::error_text;
using lumivora::common::FileMode;
using lumivora::common::FileStep;
using lumivora::common::StagedFile;

// Reads errno, so it has to come straight after the call that failed.
std::string os_error(const std::string& what)
{
    return what + ": " + error_text(errno);
}

} // namespace

Result<std::unique_ptr<FileBlobs>> FileBlobs::open(const std::string& root)
{
    std::error_code error;
    // Creates the root too, as the parent of .incoming. Folders that exist already are no error.
    std::filesystem::create_directories(root + "/.incoming", error);
    if (error)
        return fail("cannot create " + root + ": " + error.message());
    return std::unique_ptr<FileBlobs>(new FileBlobs(root));
}

std::string FileBlobs::path_of(std::string_view id) const
{
    // An identifier starting "ab" gives <root>/ab/ab….png. Nothing is checked here: put, get and
    // remove test the identifier first.
    return m_root + "/" + std::string(id.substr(0, 2)) + "/" + std::string(id) + ".png";
}

Status FileBlobs::put(std::string_view id, std::string_view bytes)
{
    if (!is_random_id(id))
        return fail("refused a malformed image identifier");
    const std::string folder = m_root + "/" + std::string(id.substr(0, 2));
    // EEXIST is the usual case: an earlier image whose identifier starts with the same two
    // characters made the folder.
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        // Saved at once, since building the text may change errno and the choice of failure below
        // still depends on it.
        const int error = errno;
        const std::string text = "cannot create " + folder + ": " + error_text(error);
        return error == ENOSPC || error == EDQUOT ? out_of_room(text) : fail(text);
    }
    // The staging file lies under the same root because a hard link cannot cross file systems.
    auto staged = StagedFile::at(m_root + "/.incoming/" + std::string(id) + ".part", bytes, FileMode::umasked(0640));
    // A hard link, never a rename: it never replaces an existing image.
    auto stored = staged.status() ? staged.publish_new(path_of(id)) : staged.status();
    if (stored)
        return {};
    const std::string reason = error_text(stored.error().code);
    std::string text;
    switch (stored.error().step) {
    case FileStep::create:
        text = "cannot create an image file: " + reason;
        break;
    case FileStep::write:
        text = "cannot write an image file: " + reason;
        break;
    case FileStep::close:
        text = "cannot close an image file: " + reason;
        break;
    case FileStep::open_folder:
        text = "cannot open " + folder + ": " + reason;
        break;
    case FileStep::sync_folder:
        text = "cannot sync " + folder + ": " + reason;
        break;
    case FileStep::place:
        text = "cannot store an image file: " + reason;
        break;
    case FileStep::sync:
    default:
        text = "cannot sync an image file: " + reason;
        break;
    }
    // Nothing of the image is left, whatever failed: a file already under
    // its name, whose folder could not be synced, goes too. The caller
    // learns whether the disk was full.
    if (stored.in_place())
        ::unlink(path_of(id).c_str());
    // A full disk and a used-up quota are reported alike, as they are for the folder above.
    if (stored.error().code == ENOSPC || stored.error().code == EDQUOT)
        return out_of_room(text);
    return fail(text);
}

Result<std::optional<std::string>> FileBlobs::get(std::string_view id)
{
    // A malformed identifier reads as an image that does not exist, whereas put and remove report
    // a failure.
    if (!is_random_id(id))
        return std::optional<std::string>();
    return read_whole_file(path_of(id));
}

Status FileBlobs::remove(std::string_view id)
{
    if (!is_random_id(id))
        return fail("refused a malformed image identifier");
    // A file that is already gone counts as removed, so a removal can be repeated.
    if (::unlink(path_of(id).c_str()) != 0 && errno != ENOENT)
        return fail(os_error("cannot remove an image file"));
    return {};
}

namespace {

// A time of 0 takes in every file without looking at it. Otherwise the file must be strictly
// older, in whole seconds: with `before` at 1000, one written at 1000 is left alone. So is a file
// that cannot be examined.
bool written_before(const std::filesystem::path& path, std::int64_t before)
{
    if (before == 0)
        return true;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && static_cast<std::int64_t>(info.st_mtime) < before;
}

} // namespace

Status FileBlobs::remove_partial_files(std::int64_t before)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_root + "/.incoming", error))
        if (written_before(entry.path(), before))
            std::filesystem::remove(entry.path(), error);
    if (error)
        return fail("cannot clear " + m_root + "/.incoming: " + error.message());
    return {};
}

// Goes by name and age alone. Whether a record still points at an image is not checked here, hence
// candidates.
Result<std::vector<std::string>> FileBlobs::orphan_candidates(std::int64_t before)
{
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator(m_root, error)) {
        const std::string prefix = folder.path().filename().string();
        if (!folder.is_directory() || prefix.size() != 2 || prefix[0] == '.')
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path(), error)) {
            const std::string name = entry.path().filename().string();
            // 36 characters are 32 of identifier and 4 of ".png". The name must also start with
            // its folder's name, so that path_of leads from the returned identifier back to this
            // very file.
            if (name.size() == 36 && name.compare(32, 4, ".png") == 0 && is_random_id(name.substr(0, 32))
                && name.compare(0, 2, prefix) == 0 && written_before(entry.path(), before))
                out.push_back(name.substr(0, 32));
        }
        // Stops here because opening the next folder successfully would clear the error and pass
        // off a partial list as a whole one.
        if (error)
            break;
    }
    if (error)
        return fail("cannot list " + m_root + ": " + error.message());
    return out;
}

Result<std::optional<std::string>> read_whole_file(const std::string& path)
{
    auto read = lumivora::common::read_whole_file(path);
    if (read)
        return std::optional<std::string>(std::move(read).value());
    const auto& failed = read.error();
    // A missing file is the one failure that reads as "none". Others, such as a refused
    // permission, are reported, so that they are not taken for an absent file.
    if (failed.step == FileStep::open && failed.code == ENOENT)
        return std::optional<std::string>();
    return fail((failed.step == FileStep::open ? "cannot open " : "cannot read ") + path + ": " + failed.text());
}

} // namespace share
