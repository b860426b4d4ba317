#include "uploader.hpp"

#include "../core/client_id.hpp"
#include "build_settings.hpp"
#include "lumivora/protocol.hpp"
#include "shell/http.hpp"
#include "shell/open_scope.hpp"

#include <nlohmann/json.hpp>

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
    for (unsigned char c : link)
        if (c <= 0x20 || c >= 0x7F)
            return "The link in the response is not a web address";
    return {};
}

} // namespace

shell::Result<std::string> parse_upload_answer(const std::string& body)
{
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

UploadOutcome upload_image(const shell::AppHandle& app, const std::vector<std::uint8_t>& png,
                           const std::string& backend_base)
{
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
    auto response = shell::http_post_multipart(
        url, parts, {{"VERSION_KEY", std::string(common::version_key)}, {"AUTH_UUID", uuid}});
    if (!response) {
        outcome.link = shell::fail("Upload error: " + response.error());
        return outcome;
    }
    outcome.status = response->status;
    if (response->status < 200 || response->status > 299) {
        outcome.link = shell::fail("Upload failed with status: " + shell::status_text(response->status));
        return outcome;
    }
    outcome.link = parse_upload_answer(response->body);
    if (outcome.link) {
        outcome.image_link = upload_answer_link(response->body, "image_url");
        outcome.delete_link = upload_answer_link(response->body, "delete_url");
    }
    return outcome;
}

} // namespace lumivora::api
