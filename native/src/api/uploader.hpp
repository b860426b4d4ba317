#pragma once
// Uploading a capture to the backend service.

#include "shell/app.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lumivora::api {

// Posts the PNG as multipart form data and returns the link the service
// answers with, or the reason it failed. The client identifier failing is
// reported apart (`identity_failed`), since it ends the calling task.
struct UploadOutcome {
    bool identity_failed = false;
    // The answer's status; 0 when none arrived.
    int status = 0;
    shell::Result<std::string> link = shell::fail("");
    // The image file's link and the link that deletes the upload, when the
    // answer gives them as web addresses; empty otherwise.
    std::string image_link;
    std::string delete_link;
};

// The link from a success answer's body: a JSON object whose `url` is an
// http or https address of at most shell::max_open_target_bytes.
shell::Result<std::string> parse_upload_answer(const std::string& body);

// The optional web address `member` of a success answer's body: empty when
// the member is missing, not text, or not such an address.
std::string upload_answer_link(const std::string& body, const char* member);

UploadOutcome upload_image(const shell::AppHandle& app, const std::vector<std::uint8_t>& png,
                           const std::string& backend_base = {});

} // namespace lumivora::api
