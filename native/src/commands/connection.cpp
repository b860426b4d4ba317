#include "connection.hpp"

#include "build_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <vector>

namespace lumivora::commands {

using nlohmann::json;

namespace {

constexpr const char* request_version = "1.8.7";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

shell::Result<std::optional<std::string>> optional_text(const json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return shell::fail(std::string("invalid type for `") + name + "`: expected a string");
    return std::optional<std::string>(found->get<std::string>());
}

CommandResult connect_command(const Args& args, const CommandContext&)
{
    auto token = connect_to_backend(args.text("uuid"));
    if (!token)
        return shell::fail(token.error());
    return json(*token);
}

} // namespace

shell::Result<ConnectResponse> parse_connect_response(const std::string& body)
{
    // One set of member names per open object, to catch duplicates that a
    // plain parse would silently merge.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    auto watch = [&](int, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::object_start)
            open_objects.emplace_back();
        else if (event == json::parse_event_t::object_end && !open_objects.empty())
            open_objects.pop_back();
        else if (event == json::parse_event_t::key && !open_objects.empty()) {
            std::string key = value.get<std::string>();
            if (!open_objects.back().insert(key).second && duplicate.empty())
                duplicate = key;
        }
        return true;
    };
    json document;
    try {
        document = json::parse(body, watch);
    } catch (const json::parse_error& error) {
        return shell::fail(std::string("error decoding response body: ") + error.what());
    }
    if (!duplicate.empty())
        return shell::fail("error decoding response body: duplicate field `" + duplicate + "`");
    if (!document.is_object())
        return shell::fail("error decoding response body: expected an object");
    auto token = optional_text(document, "token_id");
    if (!token)
        return shell::fail("error decoding response body: " + token.error());
    auto error = optional_text(document, "error");
    if (!error)
        return shell::fail("error decoding response body: " + error.error());
    return ConnectResponse{*token, *error};
}

std::string describe_response(const std::string& url, const shell::HttpResponse& response)
{
    static const std::set<std::string> hidden{"set-cookie", "cookie", "authorization", "proxy-authorization",
                                              "www-authenticate", "proxy-authenticate"};
    std::string text = "Response { url: \"" + url + "\", status: " + std::to_string(response.status) + ", headers: {";
    bool first = true;
    for (const auto& [name, value] : response.headers) {
        text += first ? "" : ", ";
        first = false;
        text += "\"" + lower(name) + "\": \"" + (hidden.count(lower(name)) ? std::string("<redacted>") : value) + "\"";
    }
    return text + "} }";
}

shell::Result<std::string> connect_to_backend(const std::string& uuid, const std::string& backend_base)
{
    std::printf("Connecting to backend\n");
    std::string url = (backend_base.empty() ? std::string(build::backend_base) : backend_base) + "/api/connect";
    auto response = shell::http_get(url, {{"VERSION_KEY", request_version}, {"AUTH_UUID", uuid}});
    if (!response)
        return shell::fail("Failed to connect to backend: " + response.error());
    std::printf("Raw response: %s\n", describe_response(url, *response).c_str());
    auto parsed = parse_connect_response(response->body);
    if (!parsed)
        return shell::fail("Failed to parse response: " + parsed.error());
    if (parsed->token_id) {
        std::printf("Connected successfully\n");
        return *parsed->token_id;
    }
    if (parsed->error) {
        std::printf("Connection failed: %s\n", parsed->error->c_str());
        return shell::fail(*parsed->error);
    }
    return shell::fail("Invalid response from backend");
}

void append_connection_commands(CommandTable& table)
{
    table.push_back({"connect_to_backend", {{"uuid", decode_text}}, Execution::Asynchronous, connect_command});
}

} // namespace lumivora::commands
