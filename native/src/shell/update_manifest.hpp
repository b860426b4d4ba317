#pragma once
// Reading the update server's manifest.

#include "result.hpp"
#include "updater.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The manifest's package for the platform: "platforms"."<platform>" when the
// manifest has "platforms", else the top-level "url" and "signature".
Result<UpdateManifest> parse_update_manifest(std::string_view body, std::string_view platform);

// What a release's signature vouches for, read from its trusted comment:
// "lumivora <version>", optionally followed by "size=<bytes>" and any other
// words. The manifest's own version is not signed, so it is the comment's
// version that decides what is being installed.
struct SignedRelease {
    std::string version;
    std::optional<std::uint64_t> size;
};
Result<SignedRelease> parse_release_comment(std::string_view trusted_comment);

// Accepts an RFC 3339 date-time such as "2024-05-01T12:30:00.5+02:00";
// otherwise says what is wrong with it.
Status check_rfc3339(std::string_view text);

} // namespace shell
