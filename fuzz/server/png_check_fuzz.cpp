// Uploaded image bytes, checked before the server stores them.

#include "png_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto info = share::check_png(bytes);
    (void)info;
    return 0;
}
