#pragma once
// Reading the update server's manifest.

#include "result.hpp"
#include "updater.hpp"

#include <string_view>

namespace shell {

// The manifest's package for the platform: "platforms"."<platform>" when the
// manifest has "platforms", else the top-level "url" and "signature".
Result<UpdateManifest> parse_update_manifest(std::string_view body, std::string_view platform);

// Accepts an RFC 3339 date-time such as "2024-05-01T12:30:00.5+02:00";
// otherwise says what is wrong with it.
Status check_rfc3339(std::string_view text);

} // namespace shell
