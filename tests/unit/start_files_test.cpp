// Every file the program reads at start, replaced by something that is no
// such file: a FIFO (which hangs a reader that waits for a writer), a link
// to /dev/zero (which never ends), a huge sparse file and a folder. Each
// read must come back at once with the defaults, the name set aside where
// the file is the program's own.

#include "core/client_id.hpp"
#include "core/history.hpp"
#include "core/settings.hpp"
#include "shell/known_folders.hpp"
#include "../support/fake_app.hpp"
#include "../support/scratch_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace lumivora;

namespace start_files {

namespace fs = std::filesystem;

// A new kind needs a case in `name_of`, `plant` and `is_kind`, and an entry in `kinds`; without
// the last, no test would try it.
enum class Kind { fifo, link_to_zero, huge_sparse, folder };

const char* name_of(Kind kind)
{
    switch (kind) {
    case Kind::fifo:
        return "a FIFO";
    case Kind::link_to_zero:
        return "a link to /dev/zero";
    case Kind::huge_sparse:
        return "a huge sparse file";
    case Kind::folder:
        return "a folder";
    }
    return "?";
}

// The path must not exist yet: mkfifo, the symlink call and O_EXCL each fail on a name already
// taken, which is why the tests clear the folder first. It returns void because the fatal
// assertions need that, and a failed one leaves only this function, not the calling test.
void plant(Kind kind, const fs::path& path)
{
    fs::create_directories(path.parent_path());
    switch (kind) {
    case Kind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        break;
    case Kind::link_to_zero:
        // Opening the link leads to a device that delivers zeros without end, so a read up to end
        // of file would never finish.
        fs::create_symlink("/dev/zero", path);
        break;
    case Kind::huge_sparse: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // 8 GiB of nothing: no block is written, but a whole-file read
        // would try to hold all of it.
        ASSERT_EQ(::ftruncate(fd, off_t(8) << 30), 0);
        ::close(fd);
        break;
    }
    case Kind::folder:
        // The child keeps the folder from being empty, so a plain remove cannot delete it, and it
        // lets `is_kind` recognise the folder after a move.
        fs::create_directories(path / "inside");
        break;
    }
}

// Runs the work on a thread of its own and waits for it with a deadline: a
// read that hangs or floods fails the test instead of the run. A thread
// still stuck at the deadline cannot be taken back, so the run ends there.
void within_deadline(const std::string& what, std::function<void()> work)
{
    // Held by shared pointer because the waiter may return while the worker is still notifying or
    // releasing the lock; the mutex has to outlive both.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    // Detached, since joining a thread stuck in a read would hang the test as well. Callers may
    // capture their locals by reference, because this function returns only once the work is done.
    std::thread([shared, work = std::move(work)] {
        // A failed fatal assertion inside the work leaves only that lambda, so the thread still
        // reports done and the test body goes on. The work must not throw: nothing here catches
        // it, and the process would end.
        work();
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->done_signal.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The predicate covers work that finished before the wait began, as well as wakeups without a
    // signal.
    if (!shared->done_signal.wait_for(lock, std::chrono::seconds(20), [&] { return shared->done; })) {
        std::fprintf(stderr, "%s did not come back within 20 s\n", what.c_str());
        // `_Exit` flushes no streams, so the message has to be pushed out first.
        std::fflush(nullptr);
        // Skips destructors and exit handlers, which could touch things the stuck thread still
        // uses. The status of 1 marks the run as failed.
        std::_Exit(1);
    }
}

// The names that were set aside beside `path`.
std::vector<fs::path> set_aside_beside(const fs::path& path)
{
    std::vector<fs::path> found;
    // The full file name is part of the prefix, so neighbours are kept apart: for "history.sqlite"
    // it is "history.sqlite.damaged-", which does not match "history.sqlite-journal.damaged-" and
    // its suffix.
    const std::string prefix = path.filename().string() + ".damaged-";
    // Only names are looked at and no entry is opened, so a FIFO or an endless device in the
    // folder cannot block the search. The folder itself must exist, or the iterator throws.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    }
    return found;
}

bool is_kind(Kind kind, const fs::path& path)
{
    // `symlink_status` does not follow links. Plain `status` would report the device behind the
    // link, and the link case could never match.
    auto status = fs::symlink_status(path);
    switch (kind) {
    case Kind::fifo:
        return status.type() == fs::file_type::fifo;
    case Kind::link_to_zero:
        return status.type() == fs::file_type::symlink && fs::read_symlink(path) == "/dev/zero";
    case Kind::huge_sparse:
        // This is the logical size, 8 x 1073741824 = 8589934592 bytes, which a rename keeps and a
        // truncated or rewritten file would not have.
        return status.type() == fs::file_type::regular && fs::file_size(path) == (std::uintmax_t(8) << 30);
    case Kind::folder:
        return status.type() == fs::file_type::directory && fs::exists(path / "inside");
    }
    return false;
}

constexpr Kind kinds[] = {Kind::fifo, Kind::link_to_zero, Kind::huge_sparse, Kind::folder};

struct StartFiles : ::testing::Test {
    // Declared first because `config` and the data folder are both derived from its path.
    testsupport::ScratchHome scratch {"start-files"};
    fs::path config = scratch.path() / ".config";
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();

    // Puts the fake app's data under the scratch home, so the identifier and history tests work on
    // throwaway files.
    void SetUp() override { app->data_dir = scratch.path() / ".local/share/com.lumivora.app"; }
};

TEST_F(StartFiles, TheSettingsFileIsSetAsideAndTheDefaultsUsedAndSaved)
{
    for (Kind kind : kinds) {
        SCOPED_TRACE(name_of(kind));
        // Also removes what the last round set aside; otherwise the check for exactly one such
        // name would fail from the second kind on.
        fs::remove_all(config);
        const fs::path file = core::settings_path();
        // Fatal, so nothing is planted unless the settings path really lies in the scratch home.
        ASSERT_EQ(file, config / "Lumivora" / "settings.json");
        plant(kind, file);

        // A plain read writes nothing and says why.
        within_deadline(std::string("reading settings from ") + name_of(kind), [&] {
            auto read = core::read_user_settings();
            ASSERT_FALSE(read.ok());
            // The sparse file is a regular file, so it passes the type check and is refused for
            // its size. The other three, the link included, are refused for their type.
            EXPECT_EQ(read.error(), kind == Kind::huge_sparse ? "File too large" : "not a regular file");
        });
        EXPECT_TRUE(is_kind(kind, file)) << "a read moves nothing";

        // At start it makes way for the defaults, under a name that says so.
        std::optional<core::SetAsideSettings> aside;
        testing::internal::CaptureStdout();
        within_deadline("setting the settings aside", [&] { aside = core::set_aside_unusable_settings(); });
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(aside.has_value());
        // The same two causes as in the plain read, but the size is worded with its limit: 262144
        // bytes is 256 KiB, far below the planted 8 GiB.
        EXPECT_EQ(aside->why, kind == Kind::huge_sparse ? "larger than 262144 bytes" : "not a regular file");
        // Comparing whole lists checks two things at once: exactly one name was set aside, and it
        // is the one reported to the caller.
        ASSERT_EQ(set_aside_beside(file), std::vector<fs::path> {aside->aside});
        EXPECT_TRUE(is_kind(kind, aside->aside)) << "the very thing was moved, not what a link points to";
        EXPECT_NE(out.find("The settings file " + file.string() + " is not usable (" + aside->why
                           + "); it was set aside as " + aside->aside.string() + "\n"),
                  std::string::npos)
            << out;

        core::UserSettings loaded;
        testing::internal::CaptureStdout();
        // The name is free by now, so the load finds no file, returns the defaults and writes
        // them.
        within_deadline("loading the settings", [&] { loaded = core::load_user_settings(); });
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded, core::UserSettings {});
        // Reading again proves that the defaults reached the disk and can be parsed, not just that
        // the load returned them.
        auto again = core::read_user_settings();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, core::UserSettings {});
    }
}

TEST_F(StartFiles, TheLoadAloneAlsoSetsAsideWhatCannotBeASettingsFile)
{
    // A file replaced while the program runs meets the load, not the start.
    for (Kind kind : kinds) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(config);
        // `set_aside_unusable_settings` is deliberately not called here, so the load has to move
        // the planted thing by itself.
        plant(kind, core::settings_path());
        core::UserSettings loaded;
        testing::internal::CaptureStdout();
        within_deadline("loading the settings", [&] { loaded = core::load_user_settings(); });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded, core::UserSettings {});
        EXPECT_EQ(set_aside_beside(core::settings_path()).size(), 1u) << out;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(core::settings_path()))) << "the defaults were saved";
    }
}

TEST_F(StartFiles, AMalformedSettingsFileIsStillReplacedInPlace)
{
    fs::create_directories(config / "Lumivora");
    // A regular, small file of valid JSON, but with a number for `show_toast`. It can be read as a
    // file, so nothing is set aside; the load falls back to the defaults and leaves no ".damaged-"
    // name.
    std::ofstream(core::settings_path()) << "{\"show_toast\": 1}";
    EXPECT_FALSE(core::set_aside_unusable_settings().has_value());
    testing::internal::CaptureStdout();
    EXPECT_EQ(core::load_user_settings(), core::UserSettings {});
    (void)testing::internal::GetCapturedStdout();
    EXPECT_TRUE(set_aside_beside(core::settings_path()).empty());
}

TEST_F(StartFiles, TheClientIdentifierFileIsSetAsideAndANewIdentifierStored)
{
    for (Kind kind : kinds) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(app->data_dir);
        const fs::path file = app->data_dir / "client_uuid.txt";
        plant(kind, file);
        // The app object lives through all rounds, so without this the count of one below would
        // include earlier notifications.
        app->notifications.clear();

        // A placeholder, as the result needs a starting value. If the work never assigned it, the
        // assertion below would print "not run".
        shell::Result<core::Uuid> id = shell::fail("not run");
        testing::internal::CaptureStdout();
        within_deadline(std::string("the client identifier from ") + name_of(kind),
                        [&] { id = core::get_or_create_client_id(app); });
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(id.ok()) << id.error();
        auto aside = set_aside_beside(file);
        ASSERT_EQ(aside.size(), 1u) << out;
        EXPECT_TRUE(is_kind(kind, aside[0]));
        std::ifstream stored(file);
        std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
        // The file must hold the identifier's text and nothing more, not even a line break.
        EXPECT_EQ(text, core::uuid_text(*id));
        EXPECT_NE(out.find("it was set aside as " + aside[0].string() + " and a new identifier is made"),
                  std::string::npos)
            << out;
        ASSERT_EQ(app->notifications.size(), 1u);
        EXPECT_EQ(app->notifications[0].summary, "Client identifier reset");
        // The user is told the new name, so the old file can be found again.
        EXPECT_NE(app->notifications[0].body.find(aside[0].string()), std::string::npos);

        // The next call reads what was stored.
        auto again = core::get_or_create_client_id(app);
        ASSERT_TRUE(again.ok()) << again.error();
        // An equal identifier shows that the stored file was accepted; a second one made up on the
        // spot would differ.
        EXPECT_EQ(*again, *id);
    }
}

TEST_F(StartFiles, TheUserFoldersFileIsIgnoredAndThePicturesFolderFallsBack)
{
    for (Kind kind : kinds) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(config);
        plant(kind, config / "user-dirs.dirs");
        std::optional<fs::path> pictures;
        within_deadline(std::string("the pictures folder with ") + name_of(kind),
                        [&] { pictures = shell::pictures_dir(); });
        // The planted file yields no entry, so the result is the conventional folder, the same as
        // with no file at all.
        EXPECT_EQ(pictures, scratch.path() / "Pictures");
        EXPECT_TRUE(is_kind(kind, config / "user-dirs.dirs")) << "not the program's file: left where it is";
    }
    // And a real one is still read.
    fs::remove_all(config);
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(shell::pictures_dir(), scratch.path() / "Bilder");
}

TEST_F(StartFiles, TheHistoryIsSetAsideAndAFreshOneKept)
{
    for (Kind kind : kinds) {
        // The database and its journal are replaced in turn, each time with the other one absent,
        // since either can block the opening of the history.
        for (const char* which : {"history.sqlite", "history.sqlite-journal"}) {
            SCOPED_TRACE(std::string(which) + " is " + name_of(kind));
            fs::remove_all(app->data_dir);
            const fs::path file = core::history_file(app->data_dir);
            plant(kind, app->data_dir / which);
            core::CaptureHistory history(file);
            testing::internal::CaptureStdout();
            within_deadline(std::string("the history with ") + name_of(kind), [&] {
                core::HistoryEntry entry;
                entry.path = "/pictures/one.png";
                entry.time = 100;
                // Writing and then reading back proves that the fresh database works. One entry in
                // the page also shows that nothing from elsewhere was taken over.
                auto recorded = history.record_saved(entry);
                ASSERT_TRUE(recorded.ok()) << recorded.error();
                auto page = history.page(0, 10);
                ASSERT_TRUE(page.ok()) << page.error();
                ASSERT_EQ(page->entries.size(), 1u);
                EXPECT_EQ(page->entries[0].path, "/pictures/one.png");
            });
            std::string out = testing::internal::GetCapturedStdout();
            // Whichever of the two was planted, a real database file must stand under the main
            // name afterwards.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << out;
            if (std::string(which) == "history.sqlite") {
                ASSERT_FALSE(history.set_aside().empty()) << out;
                EXPECT_TRUE(is_kind(kind, history.set_aside()));
            } else if (kind != Kind::huge_sparse) {
                // (A regular journal of zeros is no hot journal: the
                // database rolls nothing from it and drops it.)
                auto aside = set_aside_beside(app->data_dir / which);
                ASSERT_EQ(aside.size(), 1u) << out;
                EXPECT_TRUE(is_kind(kind, aside[0]));
            }
        }
    }
}

} // namespace start_files
