// Whatever a page posts on the bridge's channel. The token is fixed so that
// the fuzzer can find it in the seeds and get past the first check.

#include "shell/bridge_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = shell::decode_bridge_message(text, "fuzz-token");
    if (message) {
        // What the handler does next with a request: the answer goes back as text.
        (void)message->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
