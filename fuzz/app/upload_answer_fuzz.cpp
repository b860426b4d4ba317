// The body of the backend's answer to an upload: its link, and the image and
// delete links the history keeps.

#include "api/uploader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    // Only web addresses of a sane length are ever copied, opened or kept.
    auto web = [](const std::string& link) {
        return (link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0) && link.size() <= 2048
               && link.find_first_of(std::string(" \n\r\t\0", 5)) == std::string::npos;
    };
    auto link = lumivora::api::parse_upload_answer(body);
    if (link && !web(*link))
        __builtin_trap();
    for (const char* member : {"image_url", "delete_url"}) {
        std::string kept = lumivora::api::upload_answer_link(body, member);
        if (!kept.empty() && !web(kept))
            __builtin_trap();
    }
    return 0;
}
