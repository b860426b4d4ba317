// The crash-safe file module shared by the app and the server, in a scratch
// folder, with real faults: a file size limit that stops a write halfway, a
// missing folder, a name taken by a file or a folder.

#include "lumivora/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace lumivora::common;

// Checks how the file module creates, replaces, stages, reads and sets aside files, using real
// system calls in a scratch folder. A typical test prepares the folder with write(), calls the
// module, then compares the returned step and error code with what read(), mode_of() and entries()
// find on disk. Comparing the complete set of names is what reveals a temporary file left behind.
// The umask belongs to the whole process, so SetUp saves it and TearDown puts it back.
struct Files : ::testing::Test {
    // The process id keeps test processes running at the same time out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("lumivora-files-" + std::to_string(::getpid()));
    mode_t saved_umask = 022;

    void SetUp() override
    {
        // umask() can be read only by setting it, so a value is put in and the old one restored at
        // once.
        saved_umask = ::umask(022);
        ::umask(saved_umask);
        // Clears what an earlier process with the same id may have left after ending early.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    // Runs even when an ASSERT left the test early, so a changed umask does not leak into the next
    // test.
    void TearDown() override
    {
        ::umask(saved_umask);
        fs::remove_all(folder);
    }

    // A file that cannot be opened reads as an empty string, so a comparison with "" would not
    // prove that it exists.
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // Masks off the file type and keeps the permission, setuid, setgid and sticky bits. stat()
    // follows links, so for a link this is the target's mode.
    static mode_t mode_of(const fs::path& path)
    {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Hidden names are included and subfolders are not entered.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// Stops every write of this process after `bytes` bytes of a file, as a full
// disk would; undone when it ends.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        // SIGXFSZ ends the process by default. It has to be ignored before the limit drops, so
        // that an oversized write fails with EFBIG instead.
        sigaction(SIGXFSZ, &ignore, &m_previous_action);
        getrlimit(RLIMIT_FSIZE, &m_previous_limit);
        // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard
        // limit again, and the destructor would then fail to restore it.
        rlimit small = m_previous_limit;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the signal handling, the reverse of the constructor, so no
        // moment exists with the small limit and the deadly signal together.
        setrlimit(RLIMIT_FSIZE, &m_previous_limit);
        sigaction(SIGXFSZ, &m_previous_action, nullptr);
    }

private:
    struct sigaction m_previous_action {};
    rlimit m_previous_limit {};
};

TEST_F(Files, ErrorTextIsWhatStrerrorSays)
{
    for (int code : {ENOENT, EACCES, EEXIST, EFBIG, EISDIR, EIO})
        EXPECT_EQ(error_text(code), std::strerror(code)) << code;
}

TEST_F(Files, NewFilesAndReplacementsFollowTheUmaskUnlessTheModeIsExact)
{
    ::umask(027);
    ASSERT_TRUE(write_new_file(folder / "new", "a").ok());
    // The default creation mode is cut by the umask: 0666 without 027 leaves 0640.
    EXPECT_EQ(mode_of(folder / "new"), 0640u);
    ASSERT_TRUE(replace_file(folder / "replaced", "b").ok());
    EXPECT_EQ(mode_of(folder / "replaced"), 0640u);
    // An exact mode ignores the umask, which would have made this 0750.
    ASSERT_TRUE(write_new_file(folder / "program", "c", FileMode::exactly(0755)).ok());
    EXPECT_EQ(mode_of(folder / "program"), 0755u);

    ::umask(077);
    ASSERT_TRUE(write_new_file(folder / "private", "d").ok());
    EXPECT_EQ(mode_of(folder / "private"), 0600u);
    ASSERT_TRUE(write_new_file(folder / "shared", "e", FileMode::exactly(0644)).ok());
    // With umask 077 a masked 0644 would be 0600, so the mode must have been set explicitly.
    EXPECT_EQ(mode_of(folder / "shared"), 0644u);
    // The creation mode is given to open(), where the umask still applies.
    ::umask(027);
    ASSERT_TRUE(write_new_file(folder / "group", "f", FileMode::umasked(0660)).ok());
    // 0660 without 027 leaves 0640: the write bit of the group is lost.
    EXPECT_EQ(mode_of(folder / "group"), 0640u);

    EXPECT_EQ(entries(), (std::set<std::string> {"new", "replaced", "program", "private", "shared", "group"}))
        << "no temporary file may be left behind";
}

TEST_F(Files, ANewFileNeverReplacesOne)
{
    write(folder / "taken", "old");
    auto status = write_new_file(folder / "taken", "new");
    ASSERT_FALSE(status.ok());
    EXPECT_FALSE(status.in_place());
    // The clash is reported when the finished file is put in place, not when its temporary is
    // created.
    EXPECT_EQ(status.error().step, FileStep::place);
    EXPECT_EQ(status.error().code, EEXIST);
    EXPECT_EQ(status.error().text(), "File exists");
    EXPECT_EQ(read(folder / "taken"), "old");
    EXPECT_EQ(entries(), std::set<std::string> {"taken"});

    // Nor does the fallback for file systems without hard links.
    auto renamed = write_new_file(folder / "taken", "new", {}, WithoutLinks::rename);
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().code, EEXIST);
    EXPECT_EQ(read(folder / "taken"), "old");
    EXPECT_EQ(entries(), std::set<std::string> {"taken"});
}

TEST_F(Files, OfSimultaneousNewFilesOfOneNameExactlyOneIsStored)
{
    for (int round = 0; round < 20; ++round) {
        fs::remove(folder / "one");
        // The promise is a starting gate: the writers block on the shared future until
        // set_value(), which makes them likely to collide.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        std::vector<std::future<FileStatus>> writers;
        for (int i = 0; i < 4; ++i) {
            // launch::async is needed for real threads; a deferred call would run inside get(),
            // one after another. `i` is captured by value because the loop changes it.
            writers.push_back(std::async(std::launch::async, [&, i] {
                start.wait();
                return write_new_file(folder / "one", "writer " + std::to_string(i));
            }));
        }
        go.set_value();
        std::vector<int> stored;
        for (int i = 0; i < 4; ++i) {
            FileStatus status = writers[i].get();
            if (status.ok())
                stored.push_back(i);
            else
                EXPECT_EQ(status.error().code, EEXIST);
        }
        ASSERT_EQ(stored.size(), 1u);
        // The content must be that of the writer told it succeeded, so a loser cannot have
        // overwritten it.
        EXPECT_EQ(read(folder / "one"), "writer " + std::to_string(stored[0]));
        EXPECT_EQ(entries(), std::set<std::string> {"one"});
    }
}

TEST_F(Files, AReplacementThatFailsHalfwayLeavesTheOldFileWhole)
{
    const std::string before = "the old content, whole";
    write(folder / "file", before);
    // Declared outside the block so that the limit is lifted before the checks: it holds for the
    // whole process, including what the test framework may write to a file.
    FileStatus status;
    {
        // Ten of the hundred bytes fit, so the failure comes partway through the data.
        FileSizeLimit limit(10);
        status = replace_file(folder / "file", std::string(100, 'n'));
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().step, FileStep::write);
    EXPECT_EQ(status.error().code, EFBIG);
    EXPECT_EQ(read(folder / "file"), before);
    EXPECT_EQ(entries(), std::set<std::string> {"file"});

    // The same fault on a new file leaves no file at all.
    {
        FileSizeLimit limit(10);
        status = write_new_file(folder / "new", std::string(100, 'n'));
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().step, FileStep::write);
    EXPECT_EQ(entries(), std::set<std::string> {"file"});
}

TEST_F(Files, AMissingFolderIsACreateFailureAndIsNotMade)
{
    const fs::path path = folder / "missing" / "file";
    // Both calls run while the list is built, so both have failed before the loop looks at the
    // first status.
    for (FileStatus status : {replace_file(path, "x"), write_new_file(path, "x")}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().step, FileStep::create);
        EXPECT_EQ(status.error().code, ENOENT);
    }
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST_F(Files, AReplacedFileKeepsItsPermissionsUnlessTheModeIsExact)
{
    write(folder / "file", "old");
    // 0600 differs from the 0644 a new file gets under the common umask 022, so a replacement that
    // forgot the old mode would show.
    fs::permissions(folder / "file", fs::perms(0600));
    ASSERT_TRUE(replace_file(folder / "file", "new").ok());
    EXPECT_EQ(read(folder / "file"), "new");
    EXPECT_EQ(mode_of(folder / "file"), 0600u);

    ASSERT_TRUE(replace_file(folder / "file", "program", FileMode::exactly(0755)).ok());
    EXPECT_EQ(read(folder / "file"), "program");
    EXPECT_EQ(mode_of(folder / "file"), 0755u);
    EXPECT_EQ(entries(), std::set<std::string> {"file"});
}

TEST_F(Files, AFolderInTheWayIsAPlaceFailureAndStays)
{
    // The inner folder makes `name` non-empty and later proves that its content survived.
    fs::create_directories(folder / "name" / "inside");
    auto status = replace_file(folder / "name", "x");
    ASSERT_FALSE(status.ok());
    // The new content was already staged when the rename onto a folder failed, so the name set
    // below also checks the clean-up.
    EXPECT_EQ(status.error().step, FileStep::place);
    EXPECT_EQ(status.error().code, EISDIR);
    EXPECT_TRUE(fs::is_directory(folder / "name" / "inside"));
    EXPECT_EQ(entries(), std::set<std::string> {"name"});
}

TEST_F(Files, AStagedFileIsRemovedUnlessItIsPublished)
{
    // Kept outside the block so the name can be checked after the staged file is destroyed.
    fs::path temporary;
    {
        auto staged = StagedFile::beside(folder / "target", "bytes");
        ASSERT_TRUE(staged.status().ok());
        temporary = staged.path();
        EXPECT_EQ(temporary.parent_path(), folder);
        // rfind(text, 0) looks at position 0 alone, so this tests a prefix.
        EXPECT_EQ(temporary.filename().string().rfind(".target.", 0), 0u) << temporary;
        EXPECT_EQ(read(temporary), "bytes");
        EXPECT_FALSE(fs::exists(folder / "target"));
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(entries().empty());

    // A taken name keeps the file staged for the next one.
    write(folder / "a", "old");
    auto staged = StagedFile::at(folder / "staged", "new");
    ASSERT_TRUE(staged.status().ok());
    EXPECT_EQ(staged.publish_new(folder / "a").error().code, EEXIST);
    ASSERT_TRUE(staged.publish_new(folder / "b").ok());
    EXPECT_EQ(read(folder / "a"), "old");
    EXPECT_EQ(read(folder / "b"), "new");
    // `staged` is still alive here, so publishing itself must have removed the temporary name.
    EXPECT_EQ(entries(), (std::set<std::string> {"a", "b"}));

    // An exact temporary name must be free.
    auto again = StagedFile::at(folder / "a", "x");
    ASSERT_FALSE(again.status().ok());
    EXPECT_EQ(again.status().error().step, FileStep::create);
    EXPECT_EQ(again.status().error().code, EEXIST);
    EXPECT_EQ(read(folder / "a"), "old");
}

TEST_F(Files, ReadingSaysWhichStepFailed)
{
    auto missing = read_whole_file(folder / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().step, FileStep::open);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().text(), "No such file or directory");

    fs::create_directory(folder / "a folder");
    auto directory = read_whole_file(folder / "a folder");
    ASSERT_FALSE(directory.ok());
    // Opening a folder for reading succeeds on Linux and the read fails, hence a different step
    // from the missing file.
    EXPECT_EQ(directory.error().step, FileStep::read);
    EXPECT_EQ(directory.error().text(), "Is a directory");

    // More than one read's worth, with every byte value.
    std::string bytes;
    // 7 and 256 share no factor, so any 256 consecutive values of i give the 256 different bytes,
    // zero and newline among them.
    for (int i = 0; i < 300000; ++i)
        bytes += static_cast<char>(i * 7 % 256);
    write(folder / "big", bytes);
    auto big = read_whole_file(folder / "big");
    ASSERT_TRUE(big.ok()) << big.error().text();
    EXPECT_EQ(*big, bytes);

    write(folder / "empty", "");
    auto empty = read_whole_file(folder / "empty");
    // An empty file is a success with empty content, not an error.
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
}

TEST_F(Files, ARegularFileReadIsBoundedAndRefusesWhatIsNoFile)
{
    write(folder / "exact", std::string(1000, 'x'));
    // The bound is inclusive: 1000 bytes pass at a limit of 1000, and the 1001 below do not.
    auto exact = read_regular_file(folder / "exact", 1000);
    ASSERT_TRUE(exact.ok()) << exact.error().text();
    EXPECT_EQ(exact->size(), 1000u);

    struct Case {
        const char* name;
        FileStep step;
        int code;
    };
    write(folder / "one more", std::string(1001, 'x'));
    fs::create_directory(folder / "a folder");
    // A plain open of a FIFO for reading waits for a writer, so a reader that did not guard
    // against that would hang this test.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // An endless source: reading it until the end would not finish, so it has to be refused by its
    // kind.
    fs::create_symlink("/dev/zero", folder / "zero");
    // A relative target is resolved from the link's own folder.
    fs::create_symlink("exact", folder / "link");
    for (const Case& c : std::initializer_list<Case> {{"one more", FileStep::size, EFBIG},
                                                      {"a folder", FileStep::kind, EISDIR},
                                                      {"fifo", FileStep::kind, EINVAL},
                                                      {"zero", FileStep::kind, EINVAL},
                                                      {"missing", FileStep::open, ENOENT}}) {
        SCOPED_TRACE(c.name);
        auto read = read_regular_file(folder / c.name, 1000);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().step, c.step);
        EXPECT_EQ(read.error().code, c.code);
    }
    // The code is EINVAL, but the text is the module's own and not the one strerror gives.
    EXPECT_EQ(read_regular_file(folder / "fifo", 1000).error().text(), "not a regular file");

    // A link is followed unless refused.
    auto followed = read_regular_file(folder / "link", 1000);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(*followed, std::string(1000, 'x'));
    auto refused = read_regular_file(folder / "link", 1000, Links::refuse);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().step, FileStep::open);
    // ELOOP is what open() reports for a link when told not to follow it.
    EXPECT_EQ(refused.error().code, ELOOP);
}

TEST_F(Files, SettingAsideMovesTheNameAndNeverOverwritesAnEarlierOne)
{
    std::set<fs::path> asides;
    for (int i = 0; i < 3; ++i) {
        // The previous round moved the name away, so this creates the file afresh.
        write(folder / "state", "copy " + std::to_string(i));
        auto aside = set_aside(folder / "state");
        ASSERT_TRUE(aside.ok()) << aside.error().text();
        EXPECT_EQ(aside->parent_path(), folder);
        EXPECT_EQ(aside->filename().string().rfind("state.damaged-", 0), 0u) << *aside;
        EXPECT_EQ(read(*aside), "copy " + std::to_string(i));
        asides.insert(*aside);
    }
    // A set drops equal paths, so three members mean three different names.
    EXPECT_EQ(asides.size(), 3u) << "three within a second keep three names";
    EXPECT_FALSE(fs::exists(folder / "state"));

    // A link is moved as a link.
    fs::create_symlink("/dev/zero", folder / "zero");
    auto link = set_aside(folder / "zero");
    ASSERT_TRUE(link.ok());
    // Reading the link at its new name shows that the link itself moved and its target was neither
    // opened nor copied.
    EXPECT_EQ(fs::read_symlink(*link), "/dev/zero");

    auto missing = set_aside(folder / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().step, FileStep::place);
    EXPECT_EQ(missing.error().code, ENOENT);
}

} // namespace
