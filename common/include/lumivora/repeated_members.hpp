#pragma once
// Reading a JSON document whose top-level members must each appear once.
// The JSON library keeps the last of two equal keys without a word, so a
// repeat can only be caught while the text is parsed. Header-only: it needs
// nlohmann-json, which the app and the server both link.

#include "lumivora/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace lumivora::common {

// The document in `text`, or the reason it cannot be read: the JSON
// library's own text, or "duplicate field `NAME`" for the first member of
// the top-level object that appears twice and for which `counted(NAME)` is
// true. Strict: nothing but white space after the value. When the failure is
// a repeat and `repeated_name` is given, it receives the member's name.
template <typename Json = nlohmann::json, typename Counted>
Result<Json> parse_refusing_repeats(std::string_view text, Counted counted, std::string* repeated_name = nullptr)
{
    std::vector<std::string> seen;
    std::string repeated;
    auto watch = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && repeated.empty()) {
            const auto& key = parsed.template get_ref<const std::string&>();
            if (counted(key)) {
                for (const auto& earlier : seen) {
                    if (earlier == key) {
                        repeated = key;
                        break;
                    }
                }
                seen.push_back(key);
            }
        }
        return true;
    };
    Json document;
    try {
        document = Json::parse(text.begin(), text.end(), watch, true, false);
    } catch (const typename Json::exception& error) {
        // Every error the library raises on outside input, not only syntax
        // errors, makes the text unreadable.
        return fail(error.what());
    }
    if (!repeated.empty()) {
        if (repeated_name)
            *repeated_name = repeated;
        return fail("duplicate field `" + repeated + "`");
    }
    return document;
}

} // namespace lumivora::common
