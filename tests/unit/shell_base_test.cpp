// The shell's portable pieces: open scope, known folders, page interface
// checks, the task runtime.

#include "shell/known_folders.hpp"
#include "shell/open_scope.hpp"
#include "shell/page_api.hpp"
#include "shell/task_runtime.hpp"

#include "../support/scratch_home.hpp"
#include "app_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;

TEST(OpenScope, AppScopeAcceptsMailTelAndWebWithTwoWordCharacters)
{
    const std::string& scope = lumivora::app_config().open_scope;
    struct Case {
        const char* target;
        bool allowed;
    };
    for (auto c :
         {Case {"https://example.com/s/abc", true}, Case {"http://localhost:8080/x", true}, Case {"https://ab", true},
          Case {"mailto:someone@example.com", true}, Case {"tel:0123456", true}, Case {"mailto:ab", true},
          Case {"https://a", false}, Case {"tel:1", false}, Case {"mailto:a", false}, Case {"https://", false},
          Case {"https:///etc/passwd", false}, Case {"file:///home/user/Pictures/x.png", false},
          Case {"ftp://example.com/x", false}, Case {" https://example.com", false},
          Case {"javascript:alert(1)", false}, Case {"HTTPS://example.com", false}, Case {"", false}}) {
        EXPECT_EQ(shell::open_scope_allows(scope, c.target), c.allowed) << c.target;
    }
}

TEST(OpenScope, BrokenPatternOpensNothing)
{
    // "((" is an unbalanced group. The check has to answer false for it, neither throwing nor
    // treating an unusable pattern as one that matches.
    EXPECT_FALSE(shell::open_scope_allows("((", "https://example.com"));
}

// Points HOME and the XDG variables at a scratch folder for one test.
struct ScratchHome : ::testing::Test {
    // Must stay declared before `home`: members are built in declaration order, and `home` takes
    // its value from this object.
    testsupport::ScratchHome scratch {"home"};
    const fs::path home = scratch.path();
    // Replaces the whole file on each call. The stream is a temporary, closed at the end of its
    // statement, so the text is on disk before the next lookup reads it.
    void user_dirs(const std::string& text)
    {
        fs::create_directories(home / ".config");
        std::ofstream(home / ".config/user-dirs.dirs") << text;
    }
};

TEST_F(ScratchHome, DefaultsFollowTheBaseDirectoryConventions)
{
    // The function returns an optional, and an empty one never equals a path, so this also proves
    // that a folder was found.
    EXPECT_EQ(shell::pictures_dir(), home / "Pictures");
    EXPECT_EQ(shell::config_dir(), home / ".config");
    EXPECT_EQ(shell::data_dir(), home / ".local/share");
}

TEST_F(ScratchHome, XdgVariablesWinWhenAbsolute)
{
    setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
    // A relative value is to be ignored, not joined to some folder: the data folder below stays at
    // its default while the absolute config path wins.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(shell::config_dir(), fs::path("/elsewhere/config"));
    EXPECT_EQ(shell::data_dir(), home / ".local/share");
}

TEST_F(ScratchHome, PicturesFolderFromUserDirs)
{
    // The comment line and the desktop entry come first to show that the parser passes over lines
    // that are not the pictures entry. `$HOME` must expand to the scratch home.
    user_dirs("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
              "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(shell::pictures_dir(), home / "Bilder");
    // An absolute path without `$HOME` is taken as it stands.
    user_dirs("XDG_PICTURES_DIR=\"/srv/shots\"\n");
    EXPECT_EQ(shell::pictures_dir(), fs::path("/srv/shots"));
    // A disabled or malformed entry falls back to the conventional folder.
    user_dirs("XDG_PICTURES_DIR=\"$HOME/\"\n");
    // "$HOME/" names the home folder itself and counts as disabled, so the answer is home/Pictures
    // and not home.
    EXPECT_EQ(shell::pictures_dir(), home / "Pictures");
    user_dirs("XDG_PICTURES_DIR=Pictures\n");
    // Here the value has no quotes, which makes the entry malformed.
    EXPECT_EQ(shell::pictures_dir(), home / "Pictures");
}

TEST(KnownFolders, NoHomeMeansNoFolder)
{
    const char* saved = std::getenv("HOME");
    // The text is copied because changing the environment may invalidate the pointer from getenv.
    // Afterwards `saved` is only tested for null.
    std::string keep = saved ? saved : "";
    unsetenv("HOME");
    // This has to go as well: an absolute value would give a config folder even without HOME.
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_FALSE(shell::pictures_dir().has_value());
    EXPECT_FALSE(shell::config_dir().has_value());
    if (saved)
        setenv("HOME", keep.c_str(), 1);
}

TEST(PageApi, RejectionTextsNameTheOperationOrModule)
{
    const auto& surface = lumivora::app_config().page_api;
    // These four must be in the configured page interface; removing one from the configuration
    // fails here.
    EXPECT_TRUE(shell::check_page_operation(surface, "window", "hide").ok());
    EXPECT_TRUE(shell::check_page_operation(surface, "window", "outerPosition").ok());
    EXPECT_TRUE(shell::check_page_operation(surface, "app", "getVersion").ok());
    EXPECT_TRUE(shell::check_page_operation(surface, "clipboard", "readText").ok());

    // The unknown operation "noSuchThing" gets the same wording as real names that are not
    // enabled, so a page cannot tell the two apart by the start of the text.
    for (auto [module, op] : std::vector<std::pair<std::string, std::string>> {{"dialog", "message"},
                                                                               {"dialog", "confirm"},
                                                                               {"shell", "execute"},
                                                                               {"shell", "sidecar"},
                                                                               {"notification", "sendNotification"},
                                                                               {"window", "noSuchThing"}}) {
        auto checked = shell::check_page_operation(surface, module, op);
        // Fatal on purpose, since the next line reads the error, which exists only for a refused
        // operation.
        ASSERT_FALSE(checked.ok()) << module << " > " << op;
        // `rfind(text, 0) == 0` means "starts with". For dialog and message the error must begin
        // "dialog > message not in the allowlist"; what follows is left open.
        EXPECT_EQ(checked.error().rfind(module + " > " + op + " not in the allowlist", 0), 0u) << checked.error();
    }
    // For these modules the refusal names the module alone, so the operation passed in plays no
    // part in the expected text.
    for (const char* module : {"fs", "os", "path", "process", "http", "cli"}) {
        auto checked = shell::check_page_operation(surface, module, "readTextFile");
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().rfind("The `" + std::string(module)
                                            + "` module is not enabled. You must enable one "
                                              "of its operations in the allowlist",
                                        0),
                  0u)
            << checked.error();
    }
}

TEST(TaskRuntime, StuckTasksNeverHoldUpOthers)
{
    shell::TaskRuntime runtime(std::chrono::milliseconds(200));
    std::promise<void> release;
    // A shared future lets all four tasks wait on one promise; each lambda holds its own copy.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started {0};
    for (int i = 0; i < 4; ++i)
        runtime.spawn([&, released] {
            ++started;
            released.wait();
        });
    std::promise<void> quick;
    // With four workers blocked, this task can finish only if the runtime gives it a worker of its
    // own instead of queueing it behind them.
    runtime.spawn([&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a task waited behind stuck ones";
    // Four blocked workers plus the one that ran the quick task make five.
    EXPECT_GE(runtime.workers(), 5u);
    // Wakes all four waiters at once, so their tasks can return before the runtime is destroyed.
    release.set_value();
}

TEST(TaskRuntime, IdleWorkersAreReusedThenEnd)
{
    shell::TaskRuntime runtime(std::chrono::milliseconds(300));
    for (int round = 0; round < 20; ++round) {
        std::promise<void> done;
        runtime.spawn([&] { done.set_value(); });
        // The wait also keeps `done` alive until the task has used it, as the lambda holds it by
        // reference.
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The next task comes once the worker is back waiting, as sequential work does.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A finished promise does not mean the worker is idle yet. Without this wait the next
        // spawn could come too early, find nobody free and start another worker, and the count
        // below would measure timing instead of reuse.
        while (runtime.idle_workers() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    // Twenty rounds may leave two workers at most, which allows for one extra start.
    EXPECT_LE(runtime.workers(), 2u) << "sequential tasks should share a worker";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because workers end on their own once idle long enough; the deadline keeps a worker
    // that never ends from hanging the test.
    while (runtime.workers() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runtime.workers(), 0u);
}

TEST(TaskRuntime, ThrowingTaskEndsOnlyItself)
{
    shell::TaskRuntime runtime;
    // Keeps whatever the runtime reports about the exception out of the test output; the text
    // itself is not checked.
    testing::internal::CaptureStderr();
    runtime.spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    // An exception that leaves a thread's function ends the whole process, so this task running at
    // all shows that the runtime caught the first one.
    runtime.spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    testing::internal::GetCapturedStderr();
}

} // namespace
