/*
 * Sends a PNG to the backend and turns whatever comes back into one outcome that callers can act
 * on. upload_image fills the outcome in stages (client identifier, request, status, body) and
 * returns at the first stage that fails, so later fields keep their defaults. The answer's links
 * pass through one shared address check before they are handed on. upload_may_wait and
 * upload_failure_words then read the finished outcome, one to decide on a repeat and the other to
 * word the failure.
 */
#include "uploader.hpp"

#include "../core/client_id.hpp"
#include "build_settings.hpp"
#include "lumivora/protocol.hpp"
#include "shell/http.hpp"
#include "shell/open_scope.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <strings.h>

namespace lumivora::api {

namespace {

// Why a link from the answer is not one to copy, open or keep: only web
// addresses of a sane length, in printable ASCII (a line break or a control
// character would change what the clipboard, a notification or the history
// shows). Empty when it is one.
std::string web_link_problem(const std::string& link)
{
    if (link.size() > shell::max_open_target_bytes)
        return "The link in the response is longer than " + std::to_string(shell::max_open_target_bytes) + " bytes";
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"})
        if (link.rfind(scheme, 0) == 0)
            rest = std::string_view(link).substr(scheme.size());
    if (rest.empty() || rest.front() == '/')
        return "The link in the response is not a web address";
    // Read as unsigned so that bytes from 0x80 up compare as large values; with a signed char they
    // would be negative.
    for (unsigned char c : link)
        if (c <= 0x20 || c >= 0x7F)
            return "The link in the response is not a web address";
    return {};
}

} // namespace

bool is_web_link(const std::string& link)
{
    return web_link_problem(link).empty();
}

shell::Result<std::string> parse_upload_answer(const std::string& body)
{
    // With exceptions turned off, malformed JSON comes back as a discarded value, which has to be
    // tested before anything is looked up in it.
    auto answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded())
        return shell::fail("error decoding response body: expected a JSON value");
    auto url = answer.is_object() ? answer.find("url") : answer.end();
    if (!answer.is_object() || url == answer.end() || !url->is_string())
        return shell::fail("No URL in response");
    std::string link = url->get<std::string>();
    // The link is copied, opened and kept: a javascript: or file: address
    // from the server is the upload's failure, not something to hand on.
    if (std::string problem = web_link_problem(link); !problem.empty())
        return shell::fail(problem);
    return link;
}

std::string upload_answer_link(const std::string& body, const char* member)
{
    auto answer = nlohmann::json::parse(body, nullptr, false);
    // Malformed JSON ends here too, since a discarded value is not an object. These links are
    // optional, so each problem gives an empty string rather than an error.
    if (!answer.is_object())
        return {};
    auto found = answer.find(member);
    if (found == answer.end() || !found->is_string())
        return {};
    std::string link = found->get<std::string>();
    // Only web addresses: the delete link is requested later without the
    // user looking at it.
    if (!web_link_problem(link).empty())
        return {};
    return link;
}

std::optional<std::int64_t> parse_retry_after(std::string_view value)
{
    constexpr std::int64_t a_day = 86400;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum in the loop cannot
    // overflow. Leading zeros count towards the length.
    if (value.empty() || value.size() > 18)
        return std::nullopt;
    std::int64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    // "120" gives 120, while "172800" is cut to 86400.
    return std::min(seconds, a_day);
}

bool upload_may_wait(const UploadOutcome& outcome)
{
    if (outcome.identity_failed)
        return false;
    if (outcome.unreachable)
        return true;
    switch (outcome.status) {
    case 429:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

std::string upload_failure_words(const UploadOutcome& outcome)
{
    // Tested before the status, which is also 0 when the exchange failed and would otherwise pick
    // the wording for an unreadable answer.
    if (outcome.unreachable)
        return "The server could not be reached.";
    switch (outcome.status) {
    case 0:
        return "The server's answer could not be read.";
    case 429:
        return "The server is busy.";
    case 502:
    case 503:
    case 504:
        return "The server is not available right now.";
    case 403:
        return "The server does not accept uploads from this computer.";
    case 413:
        return "The screenshot is larger than the server accepts.";
    case 507:
        return "The server has no room for more screenshots.";
    default:
        break;
    }
    // A success status gets here when its body held no acceptable link.
    if (outcome.status >= 200 && outcome.status <= 299)
        return "The server's answer could not be read.";
    if (outcome.status >= 400 && outcome.status <= 499)
        return "The server refused the screenshot (" + shell::status_text(outcome.status) + ").";
    return "The server failed to store the screenshot (" + shell::status_text(outcome.status) + ").";
}

UploadOutcome upload_image(const shell::AppHandle& app, const std::vector<std::uint8_t>& png,
                           const std::string& backend_base, const std::string& upload_key)
{
    // The link starts out as a failure, so an early return can never look like a success.
    UploadOutcome outcome;
    auto id = core::get_or_create_client_id(app);
    if (!id) {
        outcome.identity_failed = true;
        outcome.link = shell::fail(id.error());
        return outcome;
    }
    std::string uuid = core::uuid_text(*id);
    std::string url = (backend_base.empty() ? std::string(build::backend_base) : backend_base) + "/upload";
    std::vector<shell::MultipartPart> parts {
        {"image", std::string(png.begin(), png.end()), "screenshot.png", "image/png"},
        {"userId", uuid, "", ""},
    };
    shell::Headers headers {{"VERSION_KEY", std::string(common::version_key)}, {"AUTH_UUID", uuid}};
    // An empty key leaves the header out altogether, and the server then has nothing to recognise
    // a repeat by.
    if (!upload_key.empty())
        headers.emplace_back("Idempotency-Key", upload_key);
    auto response = shell::http_post_multipart(url, parts, headers);
    if (!response) {
        // The HTTP client's own failures (libcurl's) begin so; the others
        // refuse an answer that did arrive.
        outcome.unreachable = response.error().rfind("error sending request for url (", 0) == 0;
        outcome.link = shell::fail("Upload error: " + response.error());
        return outcome;
    }
    outcome.status = static_cast<int>(response->status);
    // Header names are compared without regard to case. If the header is repeated the last one
    // counts, even when its value cannot be read and clears an earlier number. This runs before
    // the status check so that failures carry the wait as well.
    for (const auto& [name, value] : response->headers)
        if (strcasecmp(name.c_str(), "Retry-After") == 0)
            outcome.retry_after = parse_retry_after(value);
    if (response->status < 200 || response->status > 299) {
        outcome.link = shell::fail("Upload failed with status: " + shell::status_text(response->status));
        return outcome;
    }
    outcome.link = parse_upload_answer(response->body);
    // Read only once the main link is accepted. A missing or unusable extra link stays empty and
    // does not fail the upload.
    if (outcome.link) {
        outcome.image_link = upload_answer_link(response->body, "image_url");
        outcome.delete_link = upload_answer_link(response->body, "delete_url");
    }
    return outcome;
}

} // namespace lumivora::api
