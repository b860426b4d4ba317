#pragma once
// The start-up update check: asks the shell's updater for the manifest,
// compares the versions itself and installs only what is newer.

#include "shell/app.hpp"

#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace lumivora::core {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::vector<std::string> build;        // dot-separated identifiers
};

shell::Result<SemVer> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);

// Semantic Versioning precedence: major, minor, patch numerically, then the
// pre-release identifiers; build metadata is ignored. This decides updates.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

// A total order for listing: precedence, then the build metadata as a
// tie-break (none is lower than any; then as the pre-release identifiers), so
// that only equal texts compare equal. Never used to decide an update.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// Writes its progress lines to out and its failure lines to err; installs
// and ends the process (status 0) when the server offers a newer version.
void check_for_updates(const shell::AppHandle& app, std::FILE* out, std::FILE* err);
// The same on the standard streams; the task the set-up hook spawns.
void check_for_updates(const shell::AppHandle& app);

} // namespace lumivora::core
