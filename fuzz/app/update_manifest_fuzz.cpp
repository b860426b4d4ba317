// The update server's manifest, read for the platform the app asks with, and
// the trusted comment of a release's signature (what version it vouches for).

#include "shell/update_manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto manifest = shell::parse_update_manifest(body, "linux-x86_64");
    (void)manifest;
    auto date = shell::check_rfc3339(body);
    (void)date;
    auto release = shell::parse_release_comment(body);
    if (release && release->version.empty())
        __builtin_trap();
    return 0;
}
