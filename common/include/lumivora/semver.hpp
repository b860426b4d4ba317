#pragma once
// Semantic Versioning 2.0.0: the parser and the precedence that the app's
// update check and the server's choice of the newest release both use.

#include "lumivora/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivora::common {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers
    std::vector<std::string> build;       // dot-separated identifiers
};

// Strict: major, minor and patch are numbers without leading zeros that fit
// in 64 bits; identifiers are non-empty and of [0-9A-Za-z-] only, numeric
// pre-release identifiers without leading zeros (of any length). Nothing may
// stand before or after the version. The failure text says what is wrong.
Result<SemVer> parse_semver(std::string_view text);

// The version as it is written; to_string(parse_semver(t)) == t.
std::string to_string(const SemVer& version);

// Precedence: major, minor and patch numerically, then the pre-release
// identifiers (a version with some comes before the same one without).
// Build metadata is ignored: 1.8.9+build.1 is equal to 1.8.9, never newer.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

} // namespace lumivora::common
