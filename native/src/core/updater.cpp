#include "core/updater.hpp"

#include "lumivora/semver.hpp"
#include "shell/updater.hpp"

namespace lumivora::core {

void check_for_updates(const shell::AppHandle& app, std::FILE* out, std::FILE* err)
{
    std::fputs("🔍 Checking for updates...\n", out);
    std::fflush(out);
    shell::Updater& updater = app->updater();
    auto checked = updater.check();
    if (!checked || !*checked) {
        std::fprintf(err, "❌ Update check failed: %s\n", checked ? "No updates available" : checked.error().c_str());
        std::fflush(err);
        return;
    }
    const shell::UpdateManifest& update = **checked;
    std::fputs("✅ Update check successful.\n", out);

    auto current = common::parse_semver(update.current_version);
    if (!current) {
        std::fprintf(err, "❌ Update check stopped: the current version \"%s\" is not a semantic version: %s\n",
                     update.current_version.c_str(), current.error().c_str());
        std::fflush(err);
        return;
    }
    auto latest = common::parse_semver(update.version);
    if (!latest) {
        std::fprintf(err, "❌ Update check stopped: the latest version \"%s\" is not a semantic version: %s\n",
                     update.version.c_str(), latest.error().c_str());
        std::fflush(err);
        return;
    }
    std::fprintf(out, "current version: %s \n", common::to_string(*current).c_str());
    std::fprintf(out, "Latest version: %s \n", common::to_string(*latest).c_str());

    // Build metadata says how a version was built, not that it is newer: a
    // server announcing 1.8.9+build.1 to a 1.8.9 must not make every start
    // reinstall the same version.
    if (common::precedence(*current, *latest) < 0) {
        std::fputs("Downloading latest from host...\n", out);
        std::fflush(out);
        auto installed = updater.download_and_install(update);
        if (!installed) {
            std::fprintf(err, "❌ Update install failed: %s\n", installed.error().c_str());
            std::fflush(err);
            return;
        }
        // The new program is in place; this one ends so that it is the one
        // started next time.
        app->exit(0);
    }
    std::fputs("Up to date\n", out);
    std::fflush(out);
}

void check_for_updates(const shell::AppHandle& app)
{
    check_for_updates(app, stdout, stderr);
}

} // namespace lumivora::core
