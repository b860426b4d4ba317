#pragma once
// How the JSON reader names an unexpected value in its error texts, e.g.
// "floating point `10.5`" or "string \"a\"".

#include <nlohmann/json.hpp>

#include <string>

namespace lumivora::core {

inline std::string describe_json_value(const nlohmann::json& value)
{
    using nlohmann::json;
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

} // namespace lumivora::core
