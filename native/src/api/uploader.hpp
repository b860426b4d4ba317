#pragma once
// Uploading a capture to the backend service.

#include "shell/app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivora::api {

// Posts the PNG as multipart form data and returns the link the service
// answers with, or the reason it failed. The client identifier failing is
// reported apart (`identity_failed`), since it ends the calling task.
struct UploadOutcome {
    bool identity_failed = false;
    // The answer's status; 0 when none arrived.
    int status = 0;
    // No answer arrived because the exchange itself failed (refused,
    // unreachable, cut off, timed out), as opposed to an answer refused
    // for its size.
    bool unreachable = false;
    shell::Result<std::string> link = shell::fail("");
    // The image file's link and the link that deletes the upload, when the
    // answer gives them as web addresses; empty otherwise.
    std::string image_link;
    std::string delete_link;
    // The seconds the answer's Retry-After asks to wait; none when it did
    // not say (or said it as a date).
    std::optional<std::int64_t> retry_after;
};

// The seconds of a Retry-After value given as delta-seconds (digits only,
// blanks around them allowed, capped at a day); none for anything else.
std::optional<std::int64_t> parse_retry_after(std::string_view value);

// True when the failure passes by itself and the upload should wait and be
// sent again: no answer at all (refused, unreachable, timed out), or the
// server saying it is busy or away for now (429, 502, 503, 504). An answer
// refused for its size is no passing failure.
bool upload_may_wait(const UploadOutcome& outcome);

// What failed, in words for a person; the reason text is for the log.
std::string upload_failure_words(const UploadOutcome& outcome);

// True when a link is one to copy, open or keep: an http(s) web address of
// a sane length in printable ASCII.
bool is_web_link(const std::string& link);

// The link from a success answer's body: a JSON object whose `url` is an
// http or https address of at most shell::max_open_target_bytes.
shell::Result<std::string> parse_upload_answer(const std::string& body);

// The optional web address `member` of a success answer's body: empty when
// the member is missing, not text, or not such an address.
std::string upload_answer_link(const std::string& body, const char* member);

// With an `upload_key` (16 to 64 letters, digits, '-' or '_'), the request
// carries it as Idempotency-Key: the server answers a repeat of it with the
// first upload instead of storing the image again.
UploadOutcome upload_image(const shell::AppHandle& app, const std::vector<std::uint8_t>& png,
                           const std::string& backend_base = {}, const std::string& upload_key = {});

} // namespace lumivora::api
