#include "uploader.hpp"

#include "../core/client_id.hpp"
#include "build_settings.hpp"
#include "shell/http.hpp"

#include <nlohmann/json.hpp>

namespace lumivora::api {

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
    std::vector<shell::MultipartPart> parts{
        {"image", std::string(png.begin(), png.end()), "screenshot.png", "image/png"},
        {"userId", uuid, "", ""},
    };
    auto response = shell::http_post_multipart(url, parts, {{"VERSION_KEY", "1.8.7"}, {"AUTH_UUID", uuid}});
    if (!response) {
        outcome.link = shell::fail("Upload error: " + response.error());
        return outcome;
    }
    if (response->status < 200 || response->status > 299) {
        outcome.link = shell::fail("Upload failed with status: " + shell::status_text(response->status));
        return outcome;
    }
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded()) {
        outcome.link = shell::fail("error decoding response body: expected a JSON value");
        return outcome;
    }
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
        outcome.link = shell::fail("No URL in response");
        return outcome;
    }
    outcome.link = body["url"].get<std::string>();
    return outcome;
}

} // namespace lumivora::api
