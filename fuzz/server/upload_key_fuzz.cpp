// Idempotency-Key values as clients send them with an upload.

#include "ids.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view value(reinterpret_cast<const char*>(data), size);
    if (!share::is_upload_key(value))
        return 0;
    // An accepted key is bounded and can travel as one header value and
    // inside a log line unchanged.
    if (value.size() < 16 || value.size() > 64)
        __builtin_trap();
    for (char c : value)
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '/' || c == '%')
            __builtin_trap();
    return 0;
}
