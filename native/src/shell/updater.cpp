#include "updater.hpp"

#include "http.hpp"
#include "lumivora/files.hpp"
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
        std::string pattern = (beside / ".lumivora-update-XXXXXX").native();
        if (!::mkdtemp(pattern.data()))
            return fail(error_text(errno));
        return StagingFolder(fs::path(pattern));
    }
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
        auto target = m_target ? Result<fs::path>(*m_target) : running_executable();
        if (!target)
            return fail(target.error());
        fs::path folder = target->parent_path();
        auto staging = StagingFolder::create(folder);
        if (!staging)
            return fail("cannot install the update: the program's folder " + folder.string() + " is not writable ("
                        + staging.error() + "); a system-wide install is updated by its package manager");

        m_progress->started(manifest.version);
        struct Finish {
            UpdateProgress& progress;
            ~Finish() { progress.finished(); }
        } finish {*m_progress};

        auto response = http_get(manifest.url, {}, [this](std::uint64_t received, std::uint64_t total) {
            m_progress->advanced(received, total);
            return true;
        });
        if (!response)
            return fail("downloading the update failed: " + response.error());
        if (response->status < 200 || response->status > 299)
            return fail("downloading the update failed: the server answered " + status_text(response->status) + " for "
                        + manifest.url);
        auto verified = minisign::verify(*key, response->body, *signature);
        if (!verified)
            return fail("the update was refused: " + verified.error());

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
    UpdaterSettings m_settings;
    std::string m_current_version;
    std::shared_ptr<UpdateProgress> m_progress;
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
