#pragma once
// Values the app and the server must agree on, defined here once for both.

#include <string_view>

namespace lumivora::common {

// The VERSION_KEY header the app sends with its backend requests (connect
// and upload).
inline constexpr std::string_view version_key = "1.8.7";

// The origin of the app's pages; the server lets it read answers across
// origins unless told another one.
inline constexpr std::string_view app_origin = "lumivora://localhost";

// This build's package key in an update manifest's "platforms".
inline constexpr std::string_view update_platform = "linux-x86_64";

} // namespace lumivora::common
