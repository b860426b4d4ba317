#pragma once
// What every request handler shares: answers in the server's few shapes,
// bodies read within their limits, and the headers that need care.

#include "multipart.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace share {

// Multipart framing around the image: boundaries, part headers, the userId field.
inline constexpr std::size_t upload_overhead = 64 * 1024;

std::int64_t now_seconds();

// The account pages read `success` and show `error`; everything else reads
// `error` alone.
enum class ReplyStyle { plain, account };

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
void reply_error(httplib::Response& res, int status, const std::string& text);
void reply_account(httplib::Response& res, int status, const std::string& error);
// A refusal in the shape the endpoint answers in.
void reply_refusal(httplib::Response& res, ReplyStyle style, int status, const std::string& text);
// 429 with a Retry-After of at least a second.
void too_many(httplib::Response& res, std::chrono::seconds wait, const std::string& text);
void reply_text(httplib::Response& res, int status, const std::string& text);
void reply_page(httplib::Response& res, int status, const std::string& html, const char* cache = "no-store");
// The connection ends after this answer.
void close_after(httplib::Response& res);

// "45 seconds", "1 minute", "3 minutes".
std::string retry_text(std::chrono::seconds wait);

// The one value of a header that must appear exactly once; none otherwise.
std::optional<std::string> single_header(const httplib::Request& req, const char* name);
// Every value of a header that may repeat, in order.
std::vector<std::string> header_values(const httplib::Request& req, const char* name);
// The value of the first cookie called `name` in any Cookie header; empty when none.
std::string cookie_value(const httplib::Request& req, std::string_view name);

// How much of a body is read, and how long a client may go silent while
// sending it.
struct BodyLimits {
    std::size_t max_bytes = 0;
    std::chrono::seconds read_timeout {0};
};

// Reads and drops a body that is refused for its headers, so that the
// refusal reaches the client instead of a reset connection. Bodies larger
// than the limit are left unread; the connection then ends after the answer.
void drain(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
           std::size_t limit);
// Checks a declared Content-Length before anything is read; on refusal the
// answer is set.
bool declared_length_fits(const httplib::Request& req, httplib::Response& res, std::size_t limit, ReplyStyle style);
// Read a whole body, as one text or as the parts of a multipart form. On
// failure the answer is set (400, 408, 411, 413 or 415) and false returned.
bool read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
               const BodyLimits& limits, ReplyStyle style, std::string& body);
bool read_form(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
               const BodyLimits& limits, std::size_t max_parts, std::vector<FormPart>& parts);

} // namespace share
