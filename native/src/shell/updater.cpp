/*
 * Finds an update on the configured endpoints and puts a signed package in the place of the
 * program's executable. check() returns a manifest; download_and_install() takes one and relies on
 * nothing kept from check(). An install runs in a fixed order: key, signature and version checks,
 * a staging folder beside the target, the download, the signature check over the received bytes,
 * and last the staged write and rename. A failed step returns before the next one, and
 * StagingFolder and Finish clean up as they leave scope.
 */
#include "updater.hpp"

#include "http.hpp"
#include "lumivora/files.hpp"
#include "lumivora/semver.hpp"
#include "minisign.hpp"
#include "update_manifest.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace shell {

namespace fs = std::filesystem;
using lumivora::common::error_text;
using lumivora::common::FileMode;
using lumivora::common::FileStep;
using lumivora::common::StagedFile;

namespace {

Result<fs::path> running_executable()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("cannot find the program's own file: " + error.message());
    // The kernel marks a file that is no longer where the program started from.
    if (std::string_view(path.native()).ends_with(" (deleted)"))
        return fail("the program's file was removed or replaced since it started");
    return path;
}

// A private folder (mode 0700) beside the program, so the final rename stays
// on one file system; removed with whatever is left in it.
class StagingFolder {
public:
    static Result<StagingFolder> create(const fs::path& beside)
    {
        // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds
        // the real folder name.
        std::string pattern = (beside / ".lumivora-update-XXXXXX").native();
        if (!::mkdtemp(pattern.data()))
            return fail(error_text(errno));
        return StagingFolder(fs::path(pattern));
    }
    // Leaves the source path empty, which its destructor takes as nothing to remove; otherwise the
    // folder could be deleted while the new owner still uses it.
    StagingFolder(StagingFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            fs::remove_all(m_path, ignored);
        }
    }
    const fs::path& path() const { return m_path; }

private:
    explicit StagingFolder(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// The reason an install step failed, as the install failure words it.
std::string install_failure(const lumivora::common::FileError& failed, const fs::path& staged, const fs::path& target)
{
    switch (failed.step) {
    case FileStep::create:
        return "cannot create " + staged.string() + ": " + failed.text();
    case FileStep::write:
        return "cannot write " + staged.string() + ": " + failed.text();
    case FileStep::place:
        return "replacing " + target.string() + " failed: " + failed.text();
    default:
        return "cannot finish " + staged.string() + ": " + failed.text();
    }
}

// Takes the place of a null progress, so the install can call m_progress without testing it.
class SilentProgress final : public UpdateProgress {
public:
    void started(const std::string&) override {}
    void advanced(std::uint64_t, std::uint64_t) override {}
    void finished() override {}
};

class ShellUpdater final : public Updater {
public:
    ShellUpdater(const AppConfig& config, std::shared_ptr<UpdateProgress> progress, std::optional<fs::path> target)
        : m_settings(config.updater),
          m_current_version(config.version),
          m_progress(progress ? std::move(progress) : std::make_shared<SilentProgress>()),
          m_target(std::move(target))
    {}

    // Endpoints are tried in order. One that cannot be reached or answers outside 200 to 299 is
    // passed over and its error remembered; a 204 or an unreadable manifest ends the search at
    // once, without asking the endpoints after it.
    Result<std::optional<UpdateManifest>> check() override
    {
        if (!m_settings.active)
            return fail("the updater is not active in this build");
        std::string last_error = "no update endpoint is configured";
        for (const std::string& endpoint : m_settings.endpoints) {
            auto response = http_get(endpoint, {{"Accept", "application/json"}});
            if (!response) {
                last_error = response.error();
                continue;
            }
            // Must come before the range test and the parse: 204 lies within 200 to 299 and
            // carries no body to parse.
            if (response->status == 204)
                return std::optional<UpdateManifest>();
            if (response->status < 200 || response->status > 299) {
                last_error = "the update server answered " + status_text(response->status) + " for " + endpoint;
                continue;
            }
            auto manifest = parse_update_manifest(response->body, update_platform);
            if (!manifest)
                return fail(manifest.error());
            manifest->current_version = m_current_version;
            return std::optional<UpdateManifest>(std::move(manifest).value());
        }
        return fail(last_error);
    }

    Status download_and_install(const UpdateManifest& manifest) override
    {
        if (!m_settings.active)
            return fail("the updater is not active in this build");
        // Everything that can be known before the download is checked first.
        auto key = minisign::decode_public_key(m_settings.public_key);
        if (!key)
            return fail("the updater's public key cannot be used: " + key.error());
        auto signature = minisign::decode_signature(manifest.signature);
        if (!signature)
            return fail("the update's signature cannot be read: " + signature.error());
        // The manifest's version is not signed: an old release, still
        // correctly signed, could be offered under any number. What is
        // installed is the version its signature names, and only when the
        // manifest says the same and it is newer than this program. The
        // comment is read here to refuse early; verify() below proves it.
        auto release = parse_release_comment(signature->trusted_comment);
        if (!release)
            return fail("the update was refused: " + release.error());
        // refused is a Status that is true when the release passed, hence the negation.
        if (auto refused = check_release(*release, manifest); !refused)
            return fail("the update was refused: " + refused.error());
        // The signed size, else the stated one, else the build's ceiling.
        std::uint64_t limit = release->size.value_or(manifest.size.value_or(m_settings.max_package_bytes));
        // A signed size of 5000 gives a limit of 5000 even if the ceiling is higher. A size above
        // the ceiling is refused here, before anything is fetched, instead of being cut down to
        // it.
        if (limit > m_settings.max_package_bytes)
            return fail("the update was refused: its package of " + std::to_string(limit) + " bytes is larger than the "
                        + std::to_string(m_settings.max_package_bytes) + " bytes this program downloads");
        auto target = m_target ? Result<fs::path>(*m_target) : running_executable();
        if (!target)
            return fail(target.error());
        fs::path folder = target->parent_path();
        // Made before the download, so that a folder the program cannot write to is reported
        // without fetching the package first.
        auto staging = StagingFolder::create(folder);
        if (!staging)
            return fail("cannot install the update: the program's folder " + folder.string() + " is not writable ("
                        + staging.error() + "); a system-wide install is updated by its package manager");

        m_progress->started(manifest.version);
        // Calls finished() on each return below, failed or not. It is declared after started() has
        // run, so the two stay paired, and after staging, so finished() comes before the folder is
        // removed.
        struct Finish {
            UpdateProgress& progress;
            ~Finish() { progress.finished(); }
        } finish {*m_progress};

        // 0 means that no size is known, as advanced() expects. This value serves the display
        // only; limit is what bounds the download.
        const std::uint64_t stated = release->size.value_or(manifest.size.value_or(0));
        auto response = http_get(
            manifest.url, {},
            [this, stated](std::uint64_t received, std::uint64_t total) {
                m_progress->advanced(received, total ? total : stated);
                return true;
            },
            HttpLimits {limit, http_total_timeout_s});
        if (!response)
            return fail("downloading the update failed: " + response.error());
        if (response->status < 200 || response->status > 299)
            return fail("downloading the update failed: the server answered " + status_text(response->status) + " for "
                        + manifest.url);
        // The check runs on the same in-memory bytes that are staged below, and before they are
        // staged.
        auto verified = minisign::verify(*key, response->body, *signature);
        if (!verified)
            return fail("the update was refused: " + verified.error());
        // limit only caps the length from above; with a signed size the package must match it
        // exactly.
        if (release->size && response->body.size() != *release->size)
            return fail("the update was refused: the package has " + std::to_string(response->body.size())
                        + " bytes, its signature says " + std::to_string(*release->size));

        // Written whole, executable and flushed to disk before the rename, so
        // that a partial program is never put in place.
        fs::path staged_path = staging->path() / target->filename();
        auto staged = StagedFile::at(staged_path, response->body, FileMode::exactly(0755));
        auto installed = staged.status() ? staged.publish_replacing(*target) : staged.status();
        if (!installed.in_place())
            return fail("cannot install the update: " + install_failure(installed.error(), staged_path, *target));
        return {};
    }

private:
    // Compares the signed version with the offered one, then with the running one, and last the
    // two sizes. A version that does not parse is a refusal, not a skipped check.
    Status check_release(const SignedRelease& release, const UpdateManifest& manifest) const
    {
        using lumivora::common::parse_semver;
        using lumivora::common::precedence;
        auto signed_version = parse_semver(release.version);
        auto offered = parse_semver(manifest.version);
        // SemVer precedence ignores build metadata, so build is compared separately: 1.2.0+a and
        // 1.2.0+b have equal precedence but are refused as different.
        if (!signed_version || !offered || precedence(*signed_version, *offered) != 0
            || signed_version->build != offered->build)
            return fail("the manifest offers version " + manifest.version + " but the package is signed as "
                        + release.version);
        auto current = parse_semver(m_current_version);
        if (!current)
            return fail("the running version " + m_current_version + " is not a semantic version");
        // Equal precedence is refused as well, so 1.4.0 does not replace 1.4.0. Neither does
        // 2.0.0-rc.1 replace 2.0.0, which ranks above its pre-releases.
        if (precedence(*signed_version, *current) <= 0)
            return fail("the package is signed as version " + release.version + ", not newer than the running "
                        + m_current_version);
        // Compared only when both state a size; if just one does, that one serves as the download
        // limit.
        if (manifest.size && release.size && *manifest.size != *release.size)
            return fail("the manifest states " + std::to_string(*manifest.size) + " bytes, the signature "
                        + std::to_string(*release.size));
        return {};
    }

    UpdaterSettings m_settings;
    std::string m_current_version;
    std::shared_ptr<UpdateProgress> m_progress;
    // Empty means the running executable, looked up at each install rather than at construction.
    std::optional<fs::path> m_target;
};

} // namespace

std::unique_ptr<Updater> make_updater(const AppConfig& config, std::shared_ptr<UpdateProgress> progress)
{
    return std::make_unique<ShellUpdater>(config, std::move(progress), std::nullopt);
}

std::unique_ptr<Updater> make_updater(const AppConfig& config, std::shared_ptr<UpdateProgress> progress,
                                      fs::path install_target)
{
    return std::make_unique<ShellUpdater>(config, std::move(progress), std::move(install_target));
}

} // namespace shell
