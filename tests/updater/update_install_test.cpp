// The shell's updater and the update check together, against an update server
// on 127.0.0.1, with key pairs and signatures made by the minisign tool.

#include "../support/captured_stream.hpp"
#include "core/updater.hpp"
#include "../support/fake_app.hpp"
#include "../support/mini_http.hpp"
#include "shell/minisign.hpp"
#include "shell/update_manifest.hpp"
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

// Handed to `posix_spawn` in `run`, so the programs started there inherit this process's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::MiniHttp;

// Joined to the server's base address in manifests, and used again to count requests for the
// package, so both uses have to stay the same path.
const std::string package_path = "/pkg/lumivora-1.9.0";

// A file that cannot be opened reads as an empty string, not as an error; a comparison with the
// expected content then fails on its own.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the data is flushed and the file closed before the mode is set.
// Setting the mode explicitly makes it independent of the process's umask.
void write_file(const fs::path& path, const std::string& data, fs::perms mode = fs::perms(0644))
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    fs::permissions(path, mode);
}

// Runs a program with its output appended to the log; the exit status, or -1.
int run(const std::vector<std::string>& arguments, const fs::path& log)
{
    // The pointers refer into `arguments`, which outlives the call, and the list has to end with a
    // null pointer. No shell is involved, so spaces in a trusted comment need no quoting. The
    // first element must be a path, as `posix_spawn` does not search PATH.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order: standard output must already be the log when it
    // is duplicated onto standard error. Input comes from /dev/null, so a program that prompts
    // gets end of file and does not wait.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // A child killed by a signal has no exit status and is reported as -1 too, a value no real
    // exit status can take.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string base64(std::string_view data)
{
    // The computed length counts a terminating zero: 3 bytes need 4 characters, so the buffer has
    // 5 and is cut back to 4 below.
    std::string text(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating zero
    return text;
}

std::string unbase64(std::string_view text)
{
    // Decoded data is never longer than its base64 text, so a buffer of the text's size is enough.
    // It is then cut to the length reported by the decoder.
    std::string data(text.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(data.data()), data.size(), text.data(), text.size(), nullptr,
                      &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    data.resize(length);
    return data;
}

// A private folder under /tmp, removed with its contents.
class Scratch {
public:
    Scratch()
    {
        // `mkdtemp` replaces the X characters in place, so the pattern has to be a writable
        // string. It holds the real path only after success, and on failure the root stays empty.
        std::string pattern = (fs::temp_directory_path() / "lumivora-updater-XXXXXX").native();
        if (mkdtemp(pattern.data()))
            m_root = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        // Entries cannot be removed from a folder without write permission, and one test makes the
        // program's folder read-only. Giving the owner full access to each folder first lets the
        // removal work even when such a test ends early.
        for (auto& entry : fs::recursive_directory_iterator(m_root, ignored))
            if (entry.is_directory(ignored))
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_root, ignored);
    }
    const fs::path& root() const { return m_root; }

private:
    fs::path m_root;
};

// Besides the configured form the file paths are kept: signing needs the secret file, and the test
// that swaps key ids reads the public one.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;
    // Base64 of the public-key file: the form the updater is configured with.
    std::string configured;
};

KeyPair make_key_pair(const fs::path& folder, const std::string& name)
{
    KeyPair pair {folder / (name + ".pub"), folder / (name + ".key"), {}};
    // -W creates the key without a password, since nobody is there to type one. -f permits
    // overwriting, which is needed where a test makes pairs of the same name repeatedly in one
    // folder.
    int status = run({LUMIVORA_MINISIGN, "-G", "-f", "-W", "-p", pair.public_file, "-s", pair.secret_file},
                     folder / "minisign.log");
    EXPECT_EQ(status, 0) << read_file(folder / "minisign.log");
    pair.configured = base64(read_file(pair.public_file));
    return pair;
}

// The text of the signature file minisign makes for the data.
std::string sign(const KeyPair& key, const fs::path& folder, const std::string& data, const std::string& comment,
                 bool legacy)
{
    fs::path file = folder / "to-sign";
    fs::path signature = folder / "to-sign.minisig";
    write_file(file, data);
    // The file names are the same on every call. Removing the previous signature ensures that a
    // failed run returns nothing instead of the signature of earlier data.
    fs::remove(signature);
    std::vector<std::string> command {LUMIVORA_MINISIGN, "-S", "-s",   key.secret_file, "-m", file, "-x",
                                      signature,         "-t", comment};
    // By default minisign signs a hash of the data; -l selects the older form that signs the data
    // itself. The updater has to accept both.
    if (legacy)
        command.push_back("-l");
    int status = run(command, folder / "minisign.log");
    EXPECT_EQ(status, 0) << read_file(folder / "minisign.log");
    return read_file(signature);
}

// Records each call in order for the tests to inspect. The mutex allows the updater to report from
// another thread, and the tests take the same lock before they read the members.
class RecordingProgress final : public shell::UpdateProgress {
public:
    void started(const std::string& version) override
    {
        std::lock_guard lock(mutex);
        started_with.push_back(version);
    }
    void advanced(std::uint64_t received, std::uint64_t total) override
    {
        std::lock_guard lock(mutex);
        steps.emplace_back(received, total);
    }
    void finished() override
    {
        std::lock_guard lock(mutex);
        ++finishes;
    }

    std::mutex mutex;
    std::vector<std::string> started_with;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    int finishes = 0;
};

using Captured = testsupport::CapturedStream;

// How a case's manifest and package differ from a good release.
enum class Change {
    none,
    package_byte,      // the served package differs from the signed one in one byte
    comment_byte,      // the trusted comment differs from the signed one in one byte
    other_key,         // signed by another key pair
    other_key_our_id,  // signed by another key, carrying our key's id
    legacy_signature,  // minisign's legacy (not prehashed) signature
    signature_garbled, // the signature member is not base64
    package_missing,   // the package's address answers 404
    // An older release, correctly signed as what it is, offered as the case's version.
    old_release_relabelled,
    unversioned_comment, // minisign's default trusted comment, which names no version
    signed_as_running,   // signed as the running version, offered as the case's
    sizes_stated,        // the manifest and the signature both give the package's length
    signed_size_short,   // the signature gives one byte less than the package has
    declared_size_short, // the manifest gives one byte less than the package has
    sizes_disagree,      // the signature gives the right length, the manifest one byte less
};

// The two layouts that lack a member otherwise use the "linux-x86_64" entry under "platforms", so
// the absent member is the only thing wrong with them.
enum class Layout {
    platforms,           // "platforms"."linux-x86_64" holds url and signature
    top_level_with_name, // "name", "url" and "signature" at the top level
    other_platform_only, // "platforms" without an entry for this system
    no_url,
    no_signature,
};

// `downloads` means that the package was requested, whatever came back: a 404 or a package refused
// afterwards still counts. `installs` means that the program file was replaced and the app asked
// to exit with status 0.
struct FlowCase {
    const char* name;
    const char* version; // nullptr: the server answers 204
    Change change;
    Layout layout;
    const char* pub_date;
    int manifest_status;
    // Expectations.
    const char* out_ends_with;
    const char* err_has; // "" means nothing on standard error
    bool downloads;
    bool installs;
};

// This text is 56 bytes long. The expected messages in the case table contain that number and 55
// for a size stated one byte short, so editing the text means updating them.
const std::string good_package = "#!/bin/sh\necho 'Lumivista 1.9.0 from the update server'\n";
const std::string old_program = "#!/bin/sh\necho 'Lumivista 1.8.9'\n";

class UpdaterFlow : public testing::Test {
protected:
    // Each suite built on this fixture gets its own key pairs.
    static void SetUpTestSuite()
    {
        // `sodium_init` returns 0 the first time and 1 when the library is already initialised, so
        // only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        // The statics belong to this base class, so every suite derived from it uses the same ones
        // in turn. After a normal tear-down the pointer is null and the delete does nothing.
        delete keys_folder;
        keys_folder = new Scratch();
        ours = make_key_pair(keys_folder->root(), "ours");
        other = make_key_pair(keys_folder->root(), "other");
    }
    static void TearDownTestSuite()
    {
        delete keys_folder;
        keys_folder = nullptr;
    }

    // Every test starts with the old program as the only entry in its folder. Signing leaves its
    // files one level up, in the scratch root, so they do not appear in the folder listing checked
    // later.
    void SetUp() override
    {
        ASSERT_TRUE(server.listening());
        app_folder = scratch.root() / "app";
        fs::create_directory(app_folder);
        target = app_folder / "lumivora";
        write_file(target, old_program, fs::perms(0755));
    }

    // Builds the manifest and package of the case and serves them.
    void serve(const FlowCase& c)
    {
        if (!c.version) {
            server.page("/api/updater", "", "", 204);
            return;
        }
        // The signature is made over one copy and the server sends the other. Flipping a bit keeps
        // the length the same, so a refusal can come only from the signature check and not from a
        // size check.
        std::string signed_package = good_package;
        std::string served_package = good_package;
        if (c.change == Change::package_byte)
            served_package[served_package.size() / 2] ^= 0x01;
        const KeyPair& signer = c.change == Change::other_key || c.change == Change::other_key_our_id ? other : ours;
        const std::string size = std::to_string(good_package.size());
        const std::string short_size = std::to_string(good_package.size() - 1);
        // The trusted comment is covered by a signature of its own, and the updater takes the
        // release's version from it. A good release names the same version here as in the
        // manifest; the variants below make the two differ or add a size.
        std::string comment = "lumivora " + std::string(c.version) + " release";
        if (c.change == Change::old_release_relabelled)
            comment = "lumivora 1.0.0";
        if (c.change == Change::unversioned_comment)
            comment = "timestamp:1714564800\tfile:lumivora\thashed";
        if (c.change == Change::signed_as_running)
            comment = "lumivora 1.8.9";
        // Both cases sign the true 56 bytes. What separates them is the manifest's size further
        // down: 56 when the sizes agree, 55 when they do not.
        if (c.change == Change::sizes_stated || c.change == Change::sizes_disagree)
            comment = "lumivora " + std::string(c.version) + " size=" + size;
        if (c.change == Change::signed_size_short)
            comment = "lumivora " + std::string(c.version) + " size=" + short_size;
        std::string signature
            = sign(signer, scratch.root(), signed_package, comment, c.change == Change::legacy_signature);
        if (c.change == Change::comment_byte) {
            // A byte of the words after the version: only the comment's own
            // signature can tell.
            auto at = signature.find(" release");
            ASSERT_NE(at, std::string::npos);
            signature[at + 1] = 'R';
        }
        if (c.change == Change::other_key_our_id) {
            // Same key id as ours, so only the Ed25519 check can tell.
            auto lines = split(signature);
            // A decoded minisign key starts with a 2-byte algorithm mark and an 8-byte key id, and
            // a decoded signature starts the same way. Bytes 2 to 9 can therefore be copied
            // straight across. The rest of the signature stays that of the other key.
            std::string ours_id = unbase64(split(read_file(ours.public_file))[1]).substr(2, 8);
            std::string raw = unbase64(lines[1]);
            raw.replace(2, 8, ours_id);
            signature = lines[0] + "\n" + base64(raw) + "\n" + lines[2] + "\n" + lines[3] + "\n";
        }
        // The manifest carries the whole signature file encoded once more, although two of the
        // file's lines are base64 already.
        std::string signature_member = c.change == Change::signature_garbled ? "not base64!" : base64(signature);

        nlohmann::json package {{"url", server.base() + package_path}, {"signature", signature_member}};
        if (c.layout == Layout::no_url)
            package.erase("url");
        if (c.layout == Layout::no_signature)
            package.erase("signature");
        if (c.change == Change::sizes_stated)
            package["size"] = good_package.size();
        if (c.change == Change::declared_size_short || c.change == Change::sizes_disagree)
            package["size"] = good_package.size() - 1;
        nlohmann::json manifest {{"notes", "Faster captures"}};
        // The top-level layout also gives the version as "name", so one case covers both
        // alternative spellings.
        manifest[c.layout == Layout::top_level_with_name ? "name" : "version"] = c.version;
        if (c.pub_date)
            manifest["pub_date"] = c.pub_date;
        // `update` merges url and signature into the top level. In the usual layout an entry for
        // another system is added with unusable values, so picking the wrong platform would fail.
        if (c.layout == Layout::top_level_with_name)
            manifest.update(package);
        else if (c.layout == Layout::other_platform_only)
            manifest["platforms"] = {{"windows-x86_64", package}};
        else
            manifest["platforms"] = {{"linux-x86_64", package}, {"darwin-aarch64", {{"url", "x"}, {"signature", "y"}}}};

        // A status such as 500 is sent along with a complete, valid manifest, so the updater must
        // go by the status and not by whether the body parses.
        server.page("/api/updater", "application/json", manifest.dump(), c.manifest_status);
        if (c.change != Change::package_missing)
            server.page(package_path, "application/octet-stream", served_package, 200);
    }

    // A newline at the end does not produce an empty last line: "a\nb\n" gives "a" and "b". For a
    // last line without a newline, `substr` limits the oversized count to the end of the text.
    static std::vector<std::string> split(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return lines;
    }

    // Here 1.8.9 is the running version that offers are measured against. The key is a parameter
    // so that a test can leave it unconfigured.
    shell::AppConfig config(const std::string& public_key) const
    {
        shell::AppConfig c;
        c.product_name = "Lumivora";
        c.version = "1.8.9";
        c.updater.active = true;
        c.updater.endpoints = {server.base() + "/api/updater"};
        c.updater.public_key = public_key;
        return c;
    }

    struct Outcome {
        std::string out;
        std::string err;
        std::optional<int> exit_status;
    };

    // Runs the real updater inside the fake app. Passing `target` makes it replace the scratch
    // program and not the running test binary. The exit status stays empty unless the check asked
    // the app to exit. Call `serve` or register pages first, because the request goes out at once.
    Outcome run_check(const std::string& public_key)
    {
        auto app = std::make_shared<fakes::FakeApp>();
        app->real_updater = shell::make_updater(config(public_key), progress, target);
        Captured out;
        Captured err;
        Outcome outcome;
        try {
            lumivora::core::check_for_updates(app, out.stream(), err.stream());
        } catch (const fakes::FakeApp::Exited& exited) {
            outcome.exit_status = exited.status;
        }
        outcome.out = out.text();
        outcome.err = err.text();
        return outcome;
    }

    // Only the program itself is left in its folder: no staging remains.
    std::vector<std::string> folder_listing() const
    {
        // Directory order is unspecified; the comparisons hold because they expect a single name.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app_folder))
            names.push_back(entry.path().filename());
        return names;
    }

    static Scratch* keys_folder;
    static KeyPair ours;
    static KeyPair other;

    Scratch scratch;
    MiniHttp server;
    fs::path app_folder;
    fs::path target;
    std::shared_ptr<RecordingProgress> progress = std::make_shared<RecordingProgress>();
};

Scratch* UpdaterFlow::keys_folder = nullptr;
KeyPair UpdaterFlow::ours;
KeyPair UpdaterFlow::other;

constexpr const char* date = "2024-05-01T12:00:00Z";
constexpr const char* up_to_date = "Up to date\n";
constexpr const char* downloading = "Downloading latest from host...\n";

// The `downloads` column shows when each refusal comes. An unreadable signature, a trusted comment
// without a release, or a version or size that disagrees with the manifest is refused before the
// package is requested. A wrong key, altered data or an altered comment is refused only after the
// download. A size given by either side also caps the transfer: with 55 stated, the 56-byte
// package is cut off as too large.
const FlowCase flow_cases[] = {
    {"same version", "1.8.9", Change::none, Layout::platforms, date, 200,
     "🔍 Checking for updates...\n✅ Update check successful.\ncurrent version: 1.8.9 \nLatest version: 1.8.9 \n"
     "Up to date\n",
     "", false, false},
    {"older version", "1.8.8", Change::none, Layout::platforms, date, 200, "Latest version: 1.8.8 \nUp to date\n", "",
     false, false},
    {"pre-release of the current version", "1.8.9-rc.1", Change::none, Layout::platforms, date, 200,
     "Latest version: 1.8.9-rc.1 \nUp to date\n", "", false, false},
    {"pre-release of a newer version", "1.9.0-beta.1", Change::none, Layout::platforms, date, 200,
     "current version: 1.8.9 \nLatest version: 1.9.0-beta.1 \nDownloading latest from host...\n", "", true, true},
    {"legacy signature", "1.9.0", Change::legacy_signature, Layout::platforms, date, 200, downloading, "", true, true},
    {"top-level package and name", "1.9.0", Change::none, Layout::top_level_with_name, nullptr, 200, downloading, "",
     true, true},
    {"nothing offered", nullptr, Change::none, Layout::platforms, date, 204, "🔍 Checking for updates...\n",
     "❌ Update check failed: No updates available\n", false, false},
    {"server error", "1.9.0", Change::none, Layout::platforms, date, 500, "🔍 Checking for updates...\n",
     "❌ Update check failed: the update server answered 500 Internal Server Error", false, false},
    {"package altered by one byte", "1.9.0", Change::package_byte, Layout::platforms, date, 200, downloading,
     "❌ Update install failed: the update was refused: the signature does not match the data", true, false},
    {"trusted comment altered by one byte", "1.9.0", Change::comment_byte, Layout::platforms, date, 200, downloading,
     "❌ Update install failed: the update was refused: the trusted comment's signature does not match", true, false},
    {"signed by another key", "1.9.0", Change::other_key, Layout::platforms, date, 200, downloading,
     "the update was refused: the signature was made with another key", true, false},
    {"another key posing with our key id", "1.9.0", Change::other_key_our_id, Layout::platforms, date, 200, downloading,
     "the update was refused: the signature does not match the data", true, false},
    {"signature not base64", "1.9.0", Change::signature_garbled, Layout::platforms, date, 200, downloading,
     "❌ Update install failed: the update's signature cannot be read", false, false},
    {"package missing", "1.9.0", Change::package_missing, Layout::platforms, date, 200, downloading,
     "downloading the update failed: the server answered 404 Not Found", true, false},
    {"missing url", "1.9.0", Change::none, Layout::no_url, date, 200, "🔍 Checking for updates...\n",
     "❌ Update check failed: the `url` field was not set on the updater response\n", false, false},
    {"no entry for this platform", "1.9.0", Change::none, Layout::other_platform_only, date, 200,
     "🔍 Checking for updates...\n", "❌ Update check failed: the `url` field was not set on the updater response\n",
     false, false},
    {"missing signature", "1.9.0", Change::none, Layout::no_signature, date, 200, "🔍 Checking for updates...\n",
     "❌ Update check failed: the `signature` field was not set on the updater response\n", false, false},
    {"bad pub_date", "1.9.0", Change::none, Layout::platforms, "2024-13-01T12:00:00Z", 200,
     "🔍 Checking for updates...\n", "❌ Update check failed: invalid value for `pub_date`: the month is out of range\n",
     false, false},
    // What the signature vouches for is what is installed.
    {"old release offered as a far newer one", "99.0.0", Change::old_release_relabelled, Layout::platforms, date, 200,
     "Latest version: 99.0.0 \nDownloading latest from host...\n",
     "❌ Update install failed: the update was refused: the manifest offers version 99.0.0 but the package is "
     "signed as 1.0.0\n",
     false, false},
    {"old release in its own manifest, replayed", "1.0.0", Change::old_release_relabelled, Layout::platforms, date, 200,
     "Latest version: 1.0.0 \nUp to date\n", "", false, false},
    {"signature naming no version", "1.9.0", Change::unversioned_comment, Layout::platforms, date, 200, downloading,
     "❌ Update install failed: the update was refused: the signature's trusted comment does not name a release", false,
     false},
    {"the running version offered as newer", "1.9.0", Change::signed_as_running, Layout::platforms, date, 200,
     downloading, "the manifest offers version 1.9.0 but the package is signed as 1.8.9", false, false},
    {"stated sizes that are right", "1.9.0", Change::sizes_stated, Layout::platforms, date, 200, downloading, "", true,
     true},
    {"signed size short of the package", "1.9.0", Change::signed_size_short, Layout::platforms, date, 200, downloading,
     "❌ Update install failed: downloading the update failed: the answer from ", true, false},
    {"stated size short of the package", "1.9.0", Change::declared_size_short, Layout::platforms, date, 200,
     downloading, "is larger than the 55 bytes this exchange accepts", true, false},
    {"stated and signed sizes disagree", "1.9.0", Change::sizes_disagree, Layout::platforms, date, 200, downloading,
     "the update was refused: the manifest states 55 bytes, the signature 56", false, false},
};

// Being a suite of its own, this gets key pairs separate from those of the plain fixture tests.
class UpdaterFlowCases : public UpdaterFlow, public testing::WithParamInterface<FlowCase> {};

TEST_P(UpdaterFlowCases, InstallsOnlyNewerCorrectlySignedPackages)
{
    const FlowCase& c = GetParam();
    serve(c);
    Outcome outcome = run_check(ours.configured);

    EXPECT_TRUE(outcome.out.ends_with(c.out_ends_with)) << outcome.out;
    if (std::string(c.err_has).empty())
        EXPECT_EQ(outcome.err, "");
    else
        EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << outcome.err;
    // Exactly one request also rules out silent retries. For the package, zero shows that the
    // refusal came before any download.
    EXPECT_EQ(server.gets_of("/api/updater"), 1);
    EXPECT_EQ(server.gets_of(package_path), c.downloads ? 1 : 0);

    if (c.installs) {
        ASSERT_TRUE(outcome.exit_status.has_value()) << outcome.err;
        EXPECT_EQ(*outcome.exit_status, 0);
        EXPECT_EQ(read_file(target), good_package);
        // The new program must be executable just like the one it replaced; the mask leaves out
        // everything but the permission bits.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
    } else {
        // The program runs on, unchanged.
        EXPECT_FALSE(outcome.exit_status.has_value());
        EXPECT_EQ(read_file(target), old_program);
    }
    EXPECT_EQ(folder_listing(), std::vector<std::string> {"lumivora"});
    // The progress window opens only for a download, and always closes again.
    std::lock_guard lock(progress->mutex);
    EXPECT_EQ(progress->started_with.size(), c.downloads ? 1u : 0u);
    EXPECT_EQ(progress->finishes, c.downloads ? 1 : 0);
}

// Test names may contain only letters, digits and underscores, so "bad pub_date" becomes
// "bad_pub_date" and every hyphen or space turns into an underscore. Two case names that differ
// only in punctuation would therefore collide.
INSTANTIATE_TEST_SUITE_P(Cases, UpdaterFlowCases, testing::ValuesIn(flow_cases),
                         [](const testing::TestParamInfo<FlowCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(UpdaterFlow, AsksForJsonAtTheEndpoint)
{
    // An answer of 204 is enough, since only the request matters. It also ends the check early,
    // which leaves a single request on record.
    serve({"json", nullptr, Change::none, Layout::platforms, date, 204, "", "", false, false});
    run_check(ours.configured);
    auto requests = server.recorded();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/updater");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST_F(UpdaterFlow, ReportsDownloadProgressUpToTheWholePackage)
{
    // Large enough to arrive in many pieces.
    std::string package(3 << 20, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (char& byte : package)
        byte = static_cast<char>(random());
    std::string signature = sign(ours, scratch.root(), package, "lumivora 1.9.0", false);
    server.page(package_path, "application/octet-stream", package, 200);

    // The updater is called directly, without the check in front of it, so the manifest is filled
    // by hand. Its version has to match the one in the trusted comment, or the install would be
    // refused.
    auto updater = shell::make_updater(config(ours.configured), progress, target);
    shell::UpdateManifest manifest;
    manifest.version = "1.9.0";
    manifest.url = server.base() + package_path;
    manifest.signature = base64(signature);
    auto installed = updater->download_and_install(manifest);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(read_file(target), package);

    std::lock_guard lock(progress->mutex);
    EXPECT_EQ(progress->started_with, std::vector<std::string> {"1.9.0"});
    EXPECT_EQ(progress->finishes, 1);
    ASSERT_FALSE(progress->steps.empty());
    // The received count may repeat but must not go back, and the last step has to report the full
    // length as both received and total.
    for (std::size_t i = 1; i < progress->steps.size(); ++i)
        EXPECT_LE(progress->steps[i - 1].first, progress->steps[i].first);
    EXPECT_EQ(progress->steps.back().first, package.size());
    EXPECT_EQ(progress->steps.back().second, package.size());
}

// Whoever calls the updater, it installs only a release signed as newer than
// the running program.
TEST_F(UpdaterFlow, InstallsNothingSignedAsTheRunningOrAnOlderVersion)
{
    // The package is served although no request for it is expected, so the zero count at the end
    // reflects the updater's decision and not a missing page.
    server.page(package_path, "application/octet-stream", good_package, 200);
    auto updater = shell::make_updater(config(ours.configured), progress, target);
    // Manifest and signature name the same version each time, which leaves "not newer" as the only
    // ground for refusal. "1.8.9+rebuilt" differs from the running version in build metadata
    // alone, and that does not make it newer.
    for (const char* version : {"1.8.9", "1.8.9-rc.1", "1.8.9+rebuilt", "0.1.0"}) {
        SCOPED_TRACE(version);
        shell::UpdateManifest manifest;
        manifest.version = version;
        manifest.url = server.base() + package_path;
        manifest.signature
            = base64(sign(ours, scratch.root(), good_package, "lumivora " + std::string(version), false));
        auto installed = updater->download_and_install(manifest);
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), "the update was refused: the package is signed as version " + std::string(version)
                                         + ", not newer than the running 1.8.9");
    }
    EXPECT_EQ(server.gets_of(package_path), 0);
    EXPECT_EQ(read_file(target), old_program);
    EXPECT_EQ(folder_listing(), std::vector<std::string> {"lumivora"});
}

// Sends `total` bytes of the same filler in pieces, or until the client
// stops reading; no length is announced, so only the client's own ceiling
// ends it early.
testsupport::MiniHttp::BodyWriter filler(std::uint64_t total)
{
    // The remaining count is shared, so copies of the writer continue the same stream instead of
    // each starting again from the full total.
    auto left = std::make_shared<std::uint64_t>(total);
    return [left](std::string& chunk) {
        // With 65537 bytes in total, the first call yields 65536 and returns true for more to
        // come, and the second yields the last byte and returns false.
        std::uint64_t piece = std::min<std::uint64_t>(*left, 64 * 1024);
        chunk.assign(piece, 'x');
        *left -= piece;
        return *left > 0;
    };
}

TEST_F(UpdaterFlow, AnEndlessPackageIsCutOffAtTheCeiling)
{
    // Without a Content-Length the client cannot refuse up front and has to count as it reads. The
    // 256 MiB on offer are far more than the ceiling set below.
    server.stream(package_path,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
                  filler(std::uint64_t(256) << 20));
    auto settings = config(ours.configured);
    // This is the 1048576 of the expected message. The trusted comment below states no size, so
    // the configured ceiling is what applies.
    settings.updater.max_package_bytes = 1 << 20;
    auto updater = shell::make_updater(settings, progress, target);
    shell::UpdateManifest manifest;
    manifest.version = "1.9.0";
    manifest.url = server.base() + package_path;
    manifest.signature = base64(sign(ours, scratch.root(), good_package, "lumivora 1.9.0", false));
    auto installed = updater->download_and_install(manifest);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "downloading the update failed: the answer from " + manifest.url
                                     + " is larger than the 1048576 bytes this exchange accepts");
    // The ceiling, plus what the sockets' buffers held when the app hung up.
    EXPECT_LT(server.streamed_bytes(), std::uint64_t(24) << 20);
    EXPECT_EQ(read_file(target), old_program);
    EXPECT_EQ(folder_listing(), std::vector<std::string> {"lumivora"});
}

TEST_F(UpdaterFlow, AnEndlessManifestIsCutOff)
{
    // The first call sends the opening of a JSON object up to the start of a string; later calls
    // append filler that never closes it. The manifest therefore never becomes complete, and only
    // the size limit can end the read. The lambda is mutable because it has to remember that the
    // opening was sent.
    server.stream("/api/updater", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
                  [sent = false, rest = filler(std::uint64_t(256) << 20)](std::string& chunk) mutable {
                      // The start of a manifest whose notes go on and on.
                      if (!std::exchange(sent, true)) {
                          chunk = R"({"version":"1.9.0","notes":")";
                          return true;
                      }
                      return rest(chunk);
                  });
    Outcome outcome = run_check(ours.configured);
    // The manifest has a much smaller limit of its own, 64 KiB, which applies without any setting
    // in the configuration.
    EXPECT_EQ(outcome.err, "❌ Update check failed: the answer from " + server.base()
                               + "/api/updater is larger than the 65536 bytes this exchange accepts\n");
    EXPECT_LT(server.streamed_bytes(), std::uint64_t(24) << 20);
    EXPECT_FALSE(outcome.exit_status.has_value());
    EXPECT_EQ(read_file(target), old_program);
}

TEST_F(UpdaterFlow, WithoutAConfiguredKeyNothingIsDownloaded)
{
    // The release itself is correctly signed and newer, so the empty key is the only obstacle. The
    // check still runs and offers the update; the install stops at the key, before the package is
    // requested.
    serve({"no key", "1.9.0", Change::none, Layout::platforms, date, 200, "", "", false, false});
    Outcome outcome = run_check("");
    EXPECT_NE(outcome.err.find("❌ Update install failed: the updater's public key cannot be used: no public key is "
                               "configured"),
              std::string::npos)
        << outcome.err;
    EXPECT_FALSE(outcome.exit_status.has_value());
    EXPECT_EQ(server.gets_of(package_path), 0);
    EXPECT_EQ(read_file(target), old_program);
}

// A system-wide install: the program's folder cannot be written by the user
// running it. Root may write anywhere, so as root the test runs itself again
// as an unprivileged user.
TEST_F(UpdaterFlow, SystemWideInstallFailsClearlyAndTheProgramRunsOn)
{
    if (geteuid() == 0) {
        const char* setpriv = "/usr/bin/setpriv";
        if (access(setpriv, X_OK) != 0)
            GTEST_SKIP() << "running as root and setpriv is missing: no unprivileged user to test with";
        // A copy the unprivileged user can reach wherever the build folder is.
        fs::permissions(scratch.root(), fs::perms(0711));
        fs::path self = scratch.root() / "updater_tests";
        fs::copy_file("/proc/self/exe", self);
        fs::permissions(self, fs::perms(0755));
        fs::path log = scratch.root() / "unprivileged.log";
        // The child runs only this test, and since it is no longer root it skips this branch and
        // does the work below. The filter repeats the test's name, so renaming the test means
        // changing it here too.
        int status = run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", self,
                          "--gtest_filter=UpdaterFlow.SystemWideInstallFailsClearlyAndTheProgramRunsOn"},
                         log);
        std::string output = read_file(log);
        EXPECT_EQ(status, 0) << output;
        // The exit status alone is not enough: a filter that matches no test can also end with 0.
        // The summary line shows that one test really ran and passed.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    serve({"system-wide", "1.9.0", Change::none, Layout::platforms, date, 200, "", "", false, false});
    // Without the write bit no file can be created or renamed in the folder, whatever the program
    // file's own mode. Access is restored right after the check, before the expectations run.
    fs::permissions(app_folder, fs::perms(0555));
    Outcome outcome = run_check(ours.configured);
    fs::permissions(app_folder, fs::perms(0755));

    EXPECT_TRUE(outcome.out.ends_with(downloading)) << outcome.out;
    EXPECT_NE(outcome.err.find("❌ Update install failed: cannot install the update: the program's folder "
                               + app_folder.string() + " is not writable (Permission denied)"),
              std::string::npos)
        << outcome.err;
    EXPECT_FALSE(outcome.exit_status.has_value());
    EXPECT_EQ(read_file(target), old_program);
    // The output already says "Downloading", yet nothing was requested: the folder is examined
    // before the transfer, so a hopeless install costs no download.
    EXPECT_EQ(server.gets_of(package_path), 0);
    EXPECT_EQ(folder_listing(), std::vector<std::string> {"lumivora"});
}

TEST(UpdaterKey, ConfiguredFormIsBase64OfTheTwoLinePublicKey)
{
    Scratch scratch;
    // minisign leaves the leading zeros of the key id out of the comment line, so 1 key in 16 has a shorter file;
    // keys are made until both kinds have been decoded.
    KeyPair pair;
    bool seen_short_id = false, seen_full_id = false;
    // With 1 key in 16 being short, the chance that 300 attempts yield none is about 4 in a
    // billion, so the limit only stops a loop that could never succeed.
    for (int attempt = 0; attempt < 300 && !(seen_short_id && seen_full_id); ++attempt) {
        pair = make_key_pair(scratch.root(), "release");
        auto key = shell::minisign::decode_public_key(pair.configured);
        ASSERT_TRUE(key.ok()) << key.error();
        // minisign names the key by the same id in the comment line.
        std::string text = read_file(pair.public_file);
        std::string comment = text.substr(0, text.find('\n'));
        // A full id is 64 bits, or 16 hex digits. Fewer digits mean that leading zeros were
        // dropped, which is how the two kinds are told apart below.
        std::string id = shell::minisign::key_id_text(key->key_id);
        ASSERT_EQ(comment, "untrusted comment: minisign public key " + id);
        (id.size() < 16 ? seen_short_id : seen_full_id) = true;
    }
    EXPECT_TRUE(seen_short_id && seen_full_id);

    std::string text = read_file(pair.public_file);
    // The last key made supplies a genuine key line, so the cases below can spoil one part and
    // keep the rest valid.
    std::string key_line = text.substr(text.find('\n') + 1);
    struct Bad {
        std::string configured;
        const char* reason_part;
    };
    // Each entry gets past the checks before the one it names. The 42 characters are not a
    // multiple of 4 and so are not valid padded base64. A key decodes to 42 bytes: 2 for the
    // algorithm, 8 for the id and 32 for the key. "Ed" with 20 more bytes is thus too short, while
    // "Xy" with 40 has the right length but the wrong algorithm mark.
    const Bad cases[] = {
        {"", "no public key is configured"},
        {"not base64!", "not valid base64"},
        {base64("untrusted comment: one line only\n"), "two lines"},
        {base64("comment: x\n" + key_line), "not an untrusted comment"},
        {base64("untrusted comment: x\n" + key_line.substr(0, 42) + "\n"), "key line is not valid base64"},
        {base64("untrusted comment: x\n" + base64("Ed" + std::string(20, 'k')) + "\n"), "wrong length"},
        {base64("untrusted comment: x\n" + base64("Xy" + std::string(40, 'k')) + "\n"), "not an Ed25519 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        auto bad = shell::minisign::decode_public_key(c.configured);
        ASSERT_FALSE(bad.ok());
        EXPECT_NE(bad.error().find(c.reason_part), std::string::npos) << bad.error();
    }
}

TEST(UpdateManifest, DateTimesFollowRfc3339)
{
    // The accepted forms include lower-case "t" and "z", 29 February in a leap year, a leap second
    // written as 60, and a fraction with a negative offset.
    for (const char* good : {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-02-29T00:00:00+01:00",
                             "2016-12-31T23:59:60Z", "2024-05-01T12:30:00.123456789-07:30"}) {
        auto checked = shell::check_rfc3339(good);
        EXPECT_TRUE(checked.ok()) << good << ": " << checked.error();
    }
    struct Bad {
        const char* text;
        const char* reason_part;
    };
    // The day limit depends on month and year: 29 February is refused for 2023 though accepted for
    // 2024 above. A space in place of "T" is refused as well.
    const Bad cases[] = {
        {"", "ends before the year"},
        {"24-05-01T12:30:00Z", "year is not 4 digits"},
        {"2024-13-01T00:00:00Z", "month is out of range"},
        {"2023-02-29T00:00:00Z", "day is out of range for the month"},
        {"2024-04-31T00:00:00Z", "day is out of range for the month"},
        {"2024-05-01", "expected 'T' between the date and the time"},
        {"2024-05-01 12:30:00Z", "expected 'T' between the date and the time"},
        {"2024-05-01T24:00:00Z", "hour is out of range"},
        {"2024-05-01T12:60:00Z", "minute is out of range"},
        {"2024-05-01T12:30:00", "no offset"},
        {"2024-05-01T12:30:00.Z", "fraction of a second has no digits"},
        {"2024-05-01T12:30:00+0200", "expected ':' in the offset"},
        {"2024-05-01T12:30:00Zjunk", "unexpected text after the date-time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto checked = shell::check_rfc3339(c.text);
        ASSERT_FALSE(checked.ok());
        EXPECT_NE(checked.error().find(c.reason_part), std::string::npos) << checked.error();
    }
}

TEST(UpdateManifest, MembersAndTheirErrors)
{
    // The unknown member "with_elevated_task" must be ignored, not rejected. The second argument
    // selects the entry under "platforms".
    auto full = shell::parse_update_manifest(
        R"({"version":"1.9.0","notes":"n","pub_date":"2024-05-01T12:00:00Z",
            "platforms":{"linux-x86_64":{"url":"u","signature":"s","with_elevated_task":false}}})",
        "linux-x86_64");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->version, "1.9.0");
    EXPECT_EQ(full->notes, "n");
    EXPECT_EQ(full->pub_date, "2024-05-01T12:00:00Z");
    EXPECT_EQ(full->url, "u");
    EXPECT_EQ(full->signature, "s");

    struct Bad {
        const char* body;
        const char* error;
    };
    // When "platforms" has an entry for this system, a member missing there is not filled in from
    // the top level: the "url" beside it does not count. An empty url is treated as not set, and a
    // "platforms" of the wrong type is an error even with usable top-level members.
    const Bad cases[] = {
        {"not json", "the update manifest is not valid JSON"},
        {R"(["1.9.0"])", "the update manifest is not a JSON object"},
        {R"({"url":"u","signature":"s"})", "the `version` field was not set on the updater response"},
        {R"({"version":190,"url":"u","signature":"s"})", "invalid type for `version`: expected a string"},
        {R"({"version":"1.9.0","notes":5,"url":"u","signature":"s"})", "invalid type for `notes`"},
        {R"({"version":"1.9.0","pub_date":"yesterday","url":"u","signature":"s"})", "invalid value for `pub_date`: "},
        {R"({"version":"1.9.0","platforms":[],"url":"u","signature":"s"})", "invalid type for `platforms`"},
        {R"({"version":"1.9.0","platforms":{"linux-x86_64":{"signature":"s"}},"url":"u"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.9.0","url":"","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.9.0","url":"u","signature":7})", "invalid type for `signature`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = shell::parse_update_manifest(c.body, "linux-x86_64");
        ASSERT_FALSE(parsed.ok());
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and leaves room for details after it, such as the reason a date was refused.
        EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
    }
}

} // namespace
