// The body of the backend's answer to an upload: its link, and the image and
// delete links the history keeps.

#include "api/uploader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto link = lumivora::api::parse_upload_answer(body);
    (void)link;
    for (const char* member : {"image_url", "delete_url"}) {
        std::string kept = lumivora::api::upload_answer_link(body, member);
        // Only web addresses are ever kept.
        if (!kept.empty() && kept.rfind("http://", 0) != 0 && kept.rfind("https://", 0) != 0)
            __builtin_trap();
    }
    return 0;
}
