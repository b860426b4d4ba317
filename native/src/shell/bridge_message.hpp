#pragma once
// The page bridge's messages, decoded without the toolkit so that tests and
// fuzzers reach the same code the web view's message handler runs. Whatever
// a page posts, decoding gives a message or a refusal text; it never throws.

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Larger or deeper messages are refused before they are parsed: no page of
// the app sends anything near either, and copying or printing a value nests
// as deeply as the value does.
inline constexpr std::size_t max_bridge_message_bytes = 8u << 20;
inline constexpr int max_bridge_message_depth = 64;

// The refusal for messages without the bridge's token (other origins, frames
// that never got it) and for anything that is not a request at all.
inline constexpr const char* bridge_refusal = "this page may not call the application";

struct BridgeMessage {
    enum class Kind { Invoke, PageOperation };
    Kind kind = Kind::PageOperation;
    // Invoke: the command and its arguments as the page sent them.
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    // Page operation: module, operation, argument list and the target window
    // label (none: the calling window).
    std::string module;
    std::string operation;
    std::optional<std::string> target;
};

// Decodes the text a page posted on the bridge's channel and checks its token.
Result<BridgeMessage> decode_bridge_message(std::string_view text, std::string_view token);

// Deepest nesting of arrays and objects in JSON text, counting past `limit`
// no further. Text in strings does not count.
int json_nesting_depth(std::string_view text, int limit);

} // namespace shell
