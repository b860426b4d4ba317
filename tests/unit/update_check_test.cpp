// The update check's decision and its lines, over a scripted updater.

#include "../support/captured_stream.hpp"
#include "core/updater.hpp"
#include "../support/fake_app.hpp"
#include "setup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Captured = testsupport::CapturedStream;

// Only the version differs between manifests. The running version is fixed at 1.8.9, which the
// expected "current version" lines repeat, so a change here has to be made in the case table too.
// The address and signature just fill the structure: no expectation in these tests reads them.
shell::UpdateManifest offered(const char* version)
{
    shell::UpdateManifest manifest;
    manifest.current_version = "1.8.9";
    manifest.version = version;
    manifest.url = "http://127.0.0.1:1/lumivora";
    manifest.signature = "c2lnbmF0dXJl";
    return manifest;
}

// The answer has three shapes: a manifest, an empty optional for "nothing offered", and a failure.
// `installs` says that an install was asked for and `exits` that the app then asked to exit. The
// two differ for "install refused", where the install is tried but the program has to keep
// running.
struct CheckCase {
    const char* name;
    shell::Result<std::optional<shell::UpdateManifest>> answer;
    shell::Status install_answer;
    const char* out;
    const char* err;
    bool installs;
    bool exits;
};

TEST(CheckForUpdates, WritesItsLinesAndInstallsOnlyNewerVersions)
{
    // Both streams are compared whole, so a missing, extra or reordered line fails, as does losing
    // the space before a newline. For "1.9" the success line is expected but neither version line,
    // which pins down that the offered version is parsed before the versions are printed.
    const CheckCase cases[] = {
        {"same version",
         std::optional(offered("1.8.9")),
         {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.8.9 \nUp to date\n",
         "",
         false,
         false},
        {"older version",
         std::optional(offered("1.8.8")),
         {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.8.8 \nUp to date\n",
         "",
         false,
         false},
        {"pre-release of the current version",
         std::optional(offered("1.8.9-rc.1")),
         {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.8.9-rc.1 \nUp to date\n",
         "",
         false,
         false},
        {"pre-release of a newer version",
         std::optional(offered("1.9.0-beta.1")),
         {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.9.0-beta.1 \nDownloading latest from host...\n",
         "",
         true,
         true},
        {"newer version with build metadata",
         std::optional(offered("2.0.0+build.5")),
         {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 2.0.0+build.5 \nDownloading latest from host...\n",
         "",
         true,
         true},
        {"install refused", std::optional(offered("1.9.0")), shell::fail("the update was refused: bad signature"),
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.9.0 \nDownloading latest from host...\n",
         "❌ Update install failed: the update was refused: bad signature\n", true, false},
        {"nothing offered (204)",
         std::optional<shell::UpdateManifest>(),
         {},
         "🔍 Checking for updates...\n",
         "❌ Update check failed: No updates available\n",
         false,
         false},
        {"check fails",
         shell::fail("the update server answered 500 Internal Server Error"),
         {},
         "🔍 Checking for updates...\n",
         "❌ Update check failed: the update server answered 500 Internal Server Error\n",
         false,
         false},
        {"latest is not a version",
         std::optional(offered("1.9")),
         {},
         "🔍 Checking for updates...\n✅ Update check successful.\n",
         "❌ Update check stopped: the latest version \"1.9\" is not a semantic version: unexpected end of input "
         "after the minor number\n",
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for each case starts the call counts at zero, which the checks for exactly one
        // check and at most one install rely on.
        auto app = std::make_shared<fakes::FakeApp>();
        app->fake_updater.check_answer = c.answer;
        app->fake_updater.install_answer = c.install_answer;
        Captured out;
        Captured err;
        bool exited = false;
        // The fake app reports an exit request by throwing, so nothing after the request runs,
        // much as with a real exit. Catching it here lets the loop go on to the next case.
        try {
            lumivora::core::check_for_updates(app, out.stream(), err.stream());
        } catch (const fakes::FakeApp::Exited& exit) {
            exited = true;
            EXPECT_EQ(exit.status, 0);
        }
        EXPECT_EQ(out.text(), c.out);
        EXPECT_EQ(err.text(), c.err);
        EXPECT_EQ(exited, c.exits);
        EXPECT_EQ(app->fake_updater.checks, 1);
        // This has to be fatal because the next step reads element 0.
        ASSERT_EQ(app->fake_updater.installs.size(), c.installs ? 1u : 0u);
        if (c.installs) {
            EXPECT_EQ(app->fake_updater.installs[0].version, c.answer.value()->version);
        }
    }
}

TEST(CheckForUpdates, SetUpSpawnsItAfterTheOtherStartUpWork)
{
    auto app = std::make_shared<fakes::FakeApp>();
    // With nothing offered the task ends at the failed check, so running it below neither installs
    // nor throws an exit out of the test.
    app->fake_updater.check_answer = std::optional<shell::UpdateManifest>();
    ASSERT_TRUE(lumivora::setup_application(app).ok());
    // Nothing is checked until the task runs, and it is the last one spawned,
    // after the shortcuts were registered.
    EXPECT_EQ(app->fake_updater.checks, 0);
    ASSERT_EQ(app->shortcuts.size(), 3u);
    ASSERT_FALSE(app->tasks.empty());
    shell::Task last = app->tasks.back();
    // The spawned task writes to the process's own streams, so they are captured here. Both
    // captures end before the expectations, which keeps failure messages out of the captured text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    last();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->fake_updater.checks, 1);
    EXPECT_EQ(out, "🔍 Checking for updates...\n");
    EXPECT_NE(err.find("❌ Update check failed: No updates available\n"), std::string::npos) << err;
}

} // namespace
