// The body of the backend's answer to an upload.

#include "api/uploader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto link = lumivora::api::parse_upload_answer(std::string(reinterpret_cast<const char*>(data), size));
    (void)link;
    return 0;
}
