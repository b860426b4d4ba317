// The first bytes of a connection as the server's front judges them: the
// request head and its body framing (Content-Length or chunked).

#include "front.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    share::FrontLimits limits;
    limits.max_head_bytes = 1024;
    limits.max_header_lines = 20;
    limits.early_body_bytes = 64;
    limits.max_body_bytes = 4096;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const share::HeadState whole = share::inspect_request_start(all, limits);
    if (whole.kind == share::HeadState::refuse && whole.status < 400)
        __builtin_trap();
    if (whole.head_bytes > size || (whole.expect_length && whole.expect_at + whole.expect_length > whole.head_bytes))
        __builtin_trap();
    if (whole.wanted && whole.kind == share::HeadState::ready && whole.wanted > size
        && whole.wanted - whole.head_bytes <= limits.max_body_bytes)
        __builtin_trap();
    // Fed in growing prefixes with the chunk scan carried along, as the
    // front reads, the first verdict that is not "wait" is the whole input's
    // kind once the input is where it was reached.
    share::ChunkScan scan;
    for (std::size_t n = 1; n <= size; n += 1 + n / 3) {
        const share::HeadState part = share::inspect_request_start(all.substr(0, n), limits, &scan);
        if (part.kind != share::HeadState::wait) {
            if (part.kind != share::inspect_request_start(all.substr(0, n), limits).kind)
                __builtin_trap();
            break;
        }
    }
    return 0;
}
