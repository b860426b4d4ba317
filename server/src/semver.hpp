#pragma once
// Semantic versions (2.0.0): parsing and precedence, for choosing the newest
// release folder.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace share {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
    std::string build;             // build metadata, ignored by precedence
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence by the rules of Semantic Versioning 2.0.0; build metadata is not
// compared.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

} // namespace share
