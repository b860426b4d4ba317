// The bytes of client_uuid.txt.

#include "core/client_id.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto uuid = lumivora::core::parse_client_id_file(std::string_view(reinterpret_cast<const char*>(data), size));
    if (uuid) {
        // The canonical text of an identifier reads back as the same identifier.
        auto again = lumivora::core::parse_uuid(lumivora::core::uuid_text(*uuid));
        if (!again || *again != *uuid)
            __builtin_trap();
    }
    return 0;
}
