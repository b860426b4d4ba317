// The update check's version comparison and its lines, over a scripted updater.

#include "core/updater.hpp"
#include "fake_app.hpp"
#include "setup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using lumivora::core::compare;
using lumivora::core::parse_semver;
using lumivora::core::SemVer;

// Identifiers are held as text, not numbers, because "007" must keep its zeros for the version to
// be written back unchanged.
struct VersionCase {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

TEST(SemVer, ReadsEveryPart)
{
    // In "10.20.30-alpha-2.x-y.0+build.007" the first hyphen opens the pre-release and later ones
    // belong to identifiers, which only dots separate. In the same way "1.0.0---" is one separator
    // followed by the identifier "--". The last entry is the largest value 64 bits can hold.
    const VersionCase cases[] = {
        {"1.8.9", 1, 8, 9, {}, {}},
        {"0.0.0", 0, 0, 0, {}, {}},
        {"1.9.0-beta.1", 1, 9, 0, {"beta", "1"}, {}},
        {"1.8.9-rc.1", 1, 8, 9, {"rc", "1"}, {}},
        {"10.20.30-alpha-2.x-y.0+build.007", 10, 20, 30, {"alpha-2", "x-y", "0"}, {"build", "007"}},
        {"2.0.0+20240501", 2, 0, 0, {}, {"20240501"}},
        {"1.0.0---", 1, 0, 0, {"--"}, {}},
        {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = parse_semver(c.text);
        ASSERT_TRUE(version.ok()) << version.error();
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->patch, c.patch);
        EXPECT_EQ(version->pre_release, c.pre_release);
        EXPECT_EQ(version->build, c.build);
        // Writing the parsed version back must give the input exactly, so parsing may not
        // normalise anything away.
        EXPECT_EQ(lumivora::core::to_string(*version), c.text);
    }
}

TEST(SemVer, RefusesWhatIsNotAVersionAndSaysWhy)
{
    struct Bad {
        const char* text;
        const char* reason_part;
    };
    // Positions count from zero over the whole text: in "1.2.3-beta_1" the underscore is at 10,
    // not at 4 within the pre-release. The number that is too large is one more than the largest
    // accepted above. A numeric identifier with a leading zero is refused in the pre-release
    // ("01"), while build metadata may have one ("007").
    const Bad cases[] = {
        {"", "empty"},
        {"1", "after the major number"},
        {"1.2", "after the minor number"},
        {"1.2.3.4", "'.' at position 5"},
        {"v1.2.3", "'v' at position 0"},
        {" 1.2.3", "' ' at position 0"},
        {"1.2.3 ", "' ' at position 5"},
        {"01.2.3", "major number has a leading zero"},
        {"1.02.3", "minor number has a leading zero"},
        {"1.2.3-", "empty identifier in the pre-release"},
        {"1.2.3-beta..1", "empty identifier in the pre-release"},
        {"1.2.3-01", "leading zero"},
        {"1.2.3-beta_1", "'_' at position 10 in the pre-release"},
        {"1.2.3+", "empty identifier in the build metadata"},
        {"1.2.3+a+b", "'+' at position 7 in the build metadata"},
        {"18446744073709551616.0.0", "larger than 64 bits"},
        {"1.-2.3", "'-' at position 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = parse_semver(c.text);
        ASSERT_FALSE(version.ok());
        EXPECT_NE(version.error().find(c.reason_part), std::string::npos) << version.error();
    }
}

// A text that fails to parse is recorded as a failure and replaced by a default version, so the
// comparison can still go on. The fatal assertions cannot be used here, since they return without
// a value.
SemVer v(const char* text)
{
    auto version = parse_semver(text);
    EXPECT_TRUE(version.ok()) << text << ": " << version.error();
    return version.ok() ? *version : SemVer{};
}

// Numbers compare by value, so 1.9.0 comes before 1.10.0 and "-2" before "-10", and numeric
// identifiers come before textual ones. Semantic Versioning itself ignores build metadata in
// precedence; `compare` goes further and uses it as the last tie-breaker. That is why
// "1.0.0-rc.1+zzz" still sorts below plain "1.0.0": the pre-release decides first.
TEST(SemVer, PrecedenceFollowsSemanticVersioning)
{
    // Each list is in strictly increasing order; every pair is checked both ways.
    const std::vector<std::vector<const char*>> chains = {
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
         "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0", "2.1.1"},
        {"1.8.8", "1.8.9-rc.1", "1.8.9", "1.9.0-beta.1", "1.9.0", "1.10.0", "10.0.0"},
        // Build metadata only breaks ties: none, then numbers, then text.
        {"1.0.0-rc.1+zzz", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.1"},
        {"1.0.0-2", "1.0.0-10", "1.0.0-A", "1.0.0-a"},
    };
    // Every pair is compared, not just neighbours, so an ordering that is not transitive fails as
    // well. The first chain has 11 versions and so gives 55 pairs, each checked in both
    // directions.
    for (const auto& chain : chains) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            EXPECT_TRUE(compare(v(chain[i]), v(chain[i])) == 0) << chain[i];
            for (std::size_t j = i + 1; j < chain.size(); ++j) {
                EXPECT_TRUE(compare(v(chain[i]), v(chain[j])) < 0) << chain[i] << " < " << chain[j];
                EXPECT_TRUE(compare(v(chain[j]), v(chain[i])) > 0) << chain[j] << " > " << chain[i];
            }
        }
    }
}

// Collects what is written to a stream.
class Captured {
public:
    // `open_memstream` keeps the addresses of the two members and updates them later, so the
    // object has to stay where it was built. Both members are declared before the stream, so their
    // initialisers run first and cannot overwrite what the call stores.
    Captured() : m_stream(open_memstream(&m_buffer, &m_size)) {}
    ~Captured()
    {
        // Closing comes before freeing because it flushes and may still move the buffer. The
        // buffer belongs to the caller and outlives the stream, hence the separate free.
        if (m_stream)
            std::fclose(m_stream);
        std::free(m_buffer);
    }
    std::FILE* stream() { return m_stream; }
    std::string text()
    {
        // Pointer and size are only up to date after a flush. The text is returned as a copy,
        // since later writes may reallocate the buffer.
        std::fflush(m_stream);
        return std::string(m_buffer, m_size);
    }

private:
    char* m_buffer = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_stream;
};

// Each case varies only the offered version against a running 1.8.9, the number that the expected
// output spells out.
shell::UpdateManifest offered(const char* version)
{
    shell::UpdateManifest manifest;
    manifest.current_version = "1.8.9";
    manifest.version = version;
    manifest.url = "http://127.0.0.1:1/lumivora";
    manifest.signature = "c2lnbmF0dXJl";
    return manifest;
}

// An install that was asked for does not imply an exit: a refused one sets `installs` without
// `exits`. `install_answer` matters only in cases that get as far as installing; elsewhere it
// stays at its default.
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
    // The three pre-release and build cases pin the meaning of "newer": 1.8.9-rc.1 is below 1.8.9
    // and is left alone, while 1.9.0-beta.1 and 2.0.0+build.5 are above it and are installed.
    const CheckCase cases[] = {
        {"same version", std::optional(offered("1.8.9")), {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.8.9 \nUp to date\n",
         "", false, false},
        {"older version", std::optional(offered("1.8.8")), {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.8.8 \nUp to date\n",
         "", false, false},
        {"pre-release of the current version", std::optional(offered("1.8.9-rc.1")), {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.8.9-rc.1 \nUp to date\n",
         "", false, false},
        {"pre-release of a newer version", std::optional(offered("1.9.0-beta.1")), {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.9.0-beta.1 \nDownloading latest from host...\n",
         "", true, true},
        {"newer version with build metadata", std::optional(offered("2.0.0+build.5")), {},
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 2.0.0+build.5 \nDownloading latest from host...\n",
         "", true, true},
        {"install refused", std::optional(offered("1.9.0")), shell::fail("the update was refused: bad signature"),
         "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \n"
         "Latest version: 1.9.0 \nDownloading latest from host...\n",
         "❌ Update install failed: the update was refused: bad signature\n", true, false},
        {"nothing offered (204)", std::optional<shell::UpdateManifest>(), {}, "🔍 Checking for updates...\n",
         "❌ Update check failed: No updates available\n", false, false},
        {"check fails", shell::fail("the update server answered 500 Internal Server Error"), {},
         "🔍 Checking for updates...\n",
         "❌ Update check failed: the update server answered 500 Internal Server Error\n", false, false},
        {"latest is not a version", std::optional(offered("1.9")), {},
         "🔍 Checking for updates...\n✅ Update check successful.\n",
         "❌ Update check stopped: the latest version \"1.9\" is not a semantic version: unexpected end of input "
         "after the minor number\n",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = std::make_shared<fakes::FakeApp>();
        app->fake_updater.check_answer = c.answer;
        app->fake_updater.install_answer = c.install_answer;
        Captured out;
        Captured err;
        bool exited = false;
        // An exit request arrives as an exception, which cuts the check short at that point. A
        // successful install has to end this way with status 0, and in the other cases nothing may
        // be thrown.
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
        // A wrong count ends the test here, before the line below can index an empty list.
        ASSERT_EQ(app->fake_updater.installs.size(), c.installs ? 1u : 0u);
        if (c.installs) {
            EXPECT_EQ(app->fake_updater.installs[0].version, c.answer.value()->version);
        }
    }
}

TEST(CheckForUpdates, SetUpSpawnsItAfterTheOtherStartUpWork)
{
    auto app = std::make_shared<fakes::FakeApp>();
    // An empty answer keeps the task on its shortest path, so no exit exception leaves the call to
    // `last()`.
    app->fake_updater.check_answer = std::optional<shell::UpdateManifest>();
    ASSERT_TRUE(lumivora::setup_application(app).ok());
    // Nothing is checked until the task runs, and it is the last one spawned,
    // after both shortcuts were registered.
    EXPECT_EQ(app->fake_updater.checks, 0);
    ASSERT_EQ(app->shortcuts.size(), 2u);
    ASSERT_FALSE(app->tasks.empty());
    shell::Task last = app->tasks.back();
    // Capturing starts only after set-up has returned, so the comparison of standard output covers
    // the task's lines alone. Standard error is merely searched, which tolerates other messages
    // there.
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
