// The bytes of settings.json.

#include "core/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto settings = lumivora::core::parse_user_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (settings) {
        // A record that was read is written back in the same form.
        auto again = lumivora::core::parse_user_settings(lumivora::core::serialize_user_settings(*settings));
        if (!again || !(*again == *settings))
            __builtin_trap();
    }
    return 0;
}
