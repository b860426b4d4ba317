// A Retry-After value from the backend's refusal of an upload: the wait the
// upload queue honours.

#include "api/uploader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    auto seconds = lumivora::api::parse_retry_after(value);
    // A wait is never negative and never longer than a day.
    if (seconds && (*seconds < 0 || *seconds > 86400))
        __builtin_trap();
    return 0;
}
