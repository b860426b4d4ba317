// Content-Type values as clients send them to the server.

#include "multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view value(reinterpret_cast<const char*>(data), size);
    auto boundary = share::multipart_boundary(value);
    // A boundary that is accepted can be used as one: 1 to 70 bytes (RFC 2046).
    if (boundary && (boundary->empty() || boundary->size() > 70))
        __builtin_trap();
    (void)share::media_type(value);
    return 0;
}
