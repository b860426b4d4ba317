// The update server's manifest, read for the platform the app asks with.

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
    return 0;
}
