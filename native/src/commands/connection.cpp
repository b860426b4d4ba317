#include "connection.hpp"

#include "../core/client_id.hpp"
#include "build_settings.hpp"
#include "lumivora/protocol.hpp"
#include "lumivora/repeated_members.hpp"
#include "shell/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <set>
#include <sys/prctl.h>
#include <vector>

namespace lumivora::commands {

using nlohmann::json;

namespace {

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

// The JSON reader refuses a number beyond the range of a double (1e400)
// wherever it stands. Such a number in a member that the record ignores must
// not sink the answer, so it is read as 0; in a member that the record reads,
// any number is the wrong type all the same.
std::string tame_number_overflow(const std::string& body)
{
    std::string text;
    text.reserve(body.size());
    // Numbers never hold a quote or a backslash, so skipping them unfed
    // leaves the tracker right.
    shell::JsonStringTracker strings;
    for (size_t i = 0; i < body.size();) {
        char c = body[i];
        if (strings.in_string(c) || (c != '-' && !(c >= '0' && c <= '9'))) {
            text += c;
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < body.size()
               && ((body[end] >= '0' && body[end] <= '9') || body[end] == '.' || body[end] == 'e' || body[end] == 'E'
                   || body[end] == '+' || body[end] == '-'))
            ++end;
        double number = 0;
        auto [stop, problem] = std::from_chars(body.data() + i, body.data() + end, number);
        if (problem == std::errc::result_out_of_range && stop == body.data() + end)
            text += '0';
        else
            text.append(body, i, end - i);
        i = end;
    }
    return text;
}

CommandResult connect_command(const Args& args, const CommandContext& context)
{
    auto link = context.app->state<BackendLink>();
    auto token = connect_to_backend(args.text("uuid"), link ? link->backend_base() : std::string());
    if (!token)
        return shell::fail(token.error());
    return json(*token);
}

} // namespace

shell::Result<ConnectResponse> parse_connect_response(const std::string& body)
{
    // Only the two members the record reads may not be given twice; a
    // repeated member that is ignored anyway changes nothing.
    auto parsed = lumivora::common::parse_refusing_repeats(
        tame_number_overflow(body), [](const std::string& key) { return key == "token_id" || key == "error"; });
    if (!parsed)
        return shell::fail("error decoding response body: " + parsed.error());
    const json& document = *parsed;
    if (!document.is_object())
        return shell::fail("error decoding response body: expected an object");
    auto token = optional_text(document, "token_id");
    if (!token)
        return shell::fail("error decoding response body: " + token.error());
    auto error = optional_text(document, "error");
    if (!error)
        return shell::fail("error decoding response body: " + error.error());
    return ConnectResponse {*token, *error};
}

std::string describe_response(const std::string& url, const shell::HttpResponse& response)
{
    static const std::set<std::string> hidden {"set-cookie",          "cookie",           "authorization",
                                               "proxy-authorization", "www-authenticate", "proxy-authenticate"};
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
    // Header text that would change on its way (line breaks, other control
    // characters, blanks at either end) is refused before anything is sent.
    if (auto usable = shell::check_header_value(uuid); !usable)
        return shell::fail("Invalid client identifier for the `AUTH_UUID` header: " + usable.error());
    std::printf("Connecting to backend\n");
    std::string url = (backend_base.empty() ? std::string(build::backend_base) : backend_base) + "/api/connect";
    auto response = shell::http_get(url, {{"VERSION_KEY", std::string(common::version_key)}, {"AUTH_UUID", uuid}});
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

bool BackendLink::connected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

shell::Result<std::string> BackendLink::connect(const shell::AppHandle& app)
{
    auto id = core::get_or_create_client_id(app);
    if (!id)
        return shell::fail(id.error());
    auto token = connect_to_backend(core::uuid_text(*id), m_backend_base);
    if (token) {
        std::lock_guard lock(m_mutex);
        m_connected = true;
        m_pause = first_pause;
    }
    return token;
}

void BackendLink::retry_later(const shell::AppHandle& app)
{
    std::chrono::seconds pause;
    {
        std::lock_guard lock(m_mutex);
        if (m_connected || m_retry_pending)
            return;
        m_retry_pending = true;
        pause = m_pause;
        m_pause = std::min(m_pause * 2, longest_pause);
    }
    std::weak_ptr<shell::App> weak = app;
    app->spawn_after(pause, [weak] {
        auto app = weak.lock();
        auto link = app ? app->state<BackendLink>() : nullptr;
        if (!link)
            return;
        {
            std::lock_guard lock(link->m_mutex);
            link->m_retry_pending = false;
            if (link->m_connected)
                return;
        }
        // Named while it waits on the server, for whoever looks at the
        // program's threads (a stalled server holds it for a while).
        char name[16] = {};
        prctl(PR_GET_NAME, name);
        prctl(PR_SET_NAME, "reconnecting");
        auto token = link->connect(app);
        prctl(PR_SET_NAME, name);
        if (!token) {
            std::printf("Connecting again failed: %s\n", token.error().c_str());
            link->retry_later(app);
        }
    });
}

void append_connection_commands(CommandTable& table)
{
    table.push_back({"connect_to_backend", {{"uuid", decode_text}}, Execution::Asynchronous, connect_command});
}

} // namespace lumivora::commands
