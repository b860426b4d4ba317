/*
 * Turns the text a page posts into a command call, a page operation or a refusal. Checks run from
 * cheap to detailed: size and nesting before parsing, then the object shape and the token, and
 * only then the members. Until the token matches, each failure gives the same refusal text; after
 * it, the text names the member that is not a string.
 */
#include "bridge_message.hpp"

#include "json_text.hpp"

namespace shell {

using nlohmann::json;

namespace {

// A member that, when present, has to be a string. Absent and null are empty.
Result<std::string> optional_text(const json& message, const char* key)
{
    auto found = message.find(key);
    if (found == message.end() || found->is_null())
        return std::string();
    if (!found->is_string())
        return fail(std::string("malformed request: `") + key + "` is not a string");
    return found->get<std::string>();
}

} // namespace

int json_nesting_depth(std::string_view text, int limit)
{
    int depth = 0;
    int deepest = 0;
    JsonStringTracker strings;
    for (char c : text) {
        if (strings.in_string(c))
            continue;
        if (c == '[' || c == '{') {
            // Stops one level past the limit: with 64, the 65th nested opener returns 65, which
            // the caller's comparison refuses.
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer without an opener leaves the depth at zero; the text is not parsed yet and
            // may hold one.
            --depth;
        }
    }
    return deepest;
}

Result<BridgeMessage> decode_bridge_message(std::string_view text, std::string_view token)
{
    if (text.size() > max_bridge_message_bytes
        || json_nesting_depth(text, max_bridge_message_depth) > max_bridge_message_depth)
        return fail(bridge_refusal);
    // With exceptions off, broken text yields a discarded value, which is no object and so is
    // refused next.
    json message = json::parse(text.begin(), text.end(), nullptr, false);
    if (!message.is_object())
        return fail(bridge_refusal);
    auto sent_token = message.find("token");
    if (sent_token == message.end() || !sent_token->is_string() || sent_token->get_ref<const std::string&>() != token)
        return fail(bridge_refusal);

    auto kind = optional_text(message, "kind");
    if (!kind)
        return fail(kind.error());
    BridgeMessage decoded;
    if (*kind == "invoke") {
        decoded.kind = BridgeMessage::Kind::Invoke;
        auto command = optional_text(message, "command");
        if (!command)
            return fail(command.error());
        decoded.command = std::move(*command);
        // Passed on as it came, whatever its type; without the member the default empty object
        // stays.
        if (auto args = message.find("args"); args != message.end())
            decoded.args = std::move(*args);
        return decoded;
    }
    decoded.kind = BridgeMessage::Kind::PageOperation;
    auto module = optional_text(message, "module");
    if (!module)
        return fail(module.error());
    auto operation = optional_text(message, "operation");
    if (!operation)
        return fail(operation.error());
    decoded.module = std::move(*module);
    decoded.operation = std::move(*operation);
    if (auto target = message.find("target"); target != message.end() && target->is_string())
        decoded.target = target->get<std::string>();
    auto args = message.find("args");
    // Anything but an array becomes an empty list.
    decoded.args = args != message.end() && args->is_array() ? std::move(*args) : json::array();
    return decoded;
}

} // namespace shell
