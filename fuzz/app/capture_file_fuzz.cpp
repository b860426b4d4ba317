// What the screenshots folder holds when the history is compared with it:
// file names, and the bytes of files named as captures, which anything may
// have written.

#include "core/history_reconcile.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto time = lumivora::core::capture_file_time(bytes); time && *time < 0)
        __builtin_trap();
    if (auto image = lumivora::core::decode_capture_png(bytes)) {
        if (image->width == 0 || image->height == 0
            || image->pixels.size() != std::size_t(image->width) * image->height * 4)
            __builtin_trap();
    }
    return 0;
}
