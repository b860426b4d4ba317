#pragma once
// A small blocking HTTP client over libcurl. Each call builds its own
// connection; nothing is shared between requests.

#include "result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    Headers headers; // in the order received; names as sent by the server
    std::string body;
};

struct MultipartPart {
    std::string name;
    std::string data;
    std::string file_name;    // empty: a plain field
    std::string content_type; // empty: libcurl's default
};

// Called with (bytes received so far, total or 0 when unknown); return false to abort.
using Progress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// The most an answer of the backend or the update server is read: its JSON
// answers are a few hundred bytes. The ceiling counts decoded bytes, so a
// small compressed answer cannot grow into gigabytes in memory.
inline constexpr std::uint64_t max_answer_bytes = 64 * 1024;
// All header lines of one answer together.
inline constexpr std::uint64_t max_header_bytes = 64 * 1024;

// What one exchange may take: a ceiling on the decoded body (an answer
// beyond it fails the exchange) and a deadline on the whole exchange, so
// that neither an endless answer nor one trickled byte by byte holds the
// caller for long.
struct HttpLimits {
    std::uint64_t max_body_bytes = max_answer_bytes;
    int total_timeout_s = 0; // 0: the exchange's default (see below)
};

// A failure is a transport error (no connection, bad address, aborted, an
// answer beyond the limits); any HTTP status, 4xx and 5xx included, is a
// response. GET and DELETE default to the deadline of a JSON exchange, an
// upload to the long one that a large body needs.
Result<HttpResponse> http_get(const std::string& url, const Headers& headers = {}, Progress progress = {},
                              HttpLimits limits = {});
Result<HttpResponse> http_delete(const std::string& url, const Headers& headers = {}, HttpLimits limits = {});
Result<HttpResponse> http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                         const Headers& headers = {}, HttpLimits limits = {});

// Time limits of every exchange, in seconds; a build can set its own.
#ifndef LUMIVORA_HTTP_CONNECT_TIMEOUT_S
#define LUMIVORA_HTTP_CONNECT_TIMEOUT_S 10
#endif
#ifndef LUMIVORA_HTTP_STALL_TIMEOUT_S
#define LUMIVORA_HTTP_STALL_TIMEOUT_S 30
#endif
#ifndef LUMIVORA_HTTP_TOTAL_TIMEOUT_S
#define LUMIVORA_HTTP_TOTAL_TIMEOUT_S 900
#endif
#ifndef LUMIVORA_HTTP_ANSWER_TIMEOUT_S
#define LUMIVORA_HTTP_ANSWER_TIMEOUT_S 60
#endif
inline constexpr int http_connect_timeout_s = LUMIVORA_HTTP_CONNECT_TIMEOUT_S;
inline constexpr int http_stall_timeout_s = LUMIVORA_HTTP_STALL_TIMEOUT_S;
inline constexpr int http_total_timeout_s = LUMIVORA_HTTP_TOTAL_TIMEOUT_S;
// The deadline of an exchange whose both sides are small (the JSON ones).
inline constexpr int http_answer_timeout_s = LUMIVORA_HTTP_ANSWER_TIMEOUT_S;

// Succeeds when the text can travel unchanged as a header value: no control
// characters (a line break would end the header), no blank at either end.
Status check_header_value(std::string_view value);

// "404 Not Found" style text for a status; unknown codes give "<unknown status code>".
std::string status_text(long status);

} // namespace shell
