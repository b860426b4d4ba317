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

// A failure is a transport error (no connection, bad address, aborted);
// any HTTP status, 4xx and 5xx included, is a response.
Result<HttpResponse> http_get(const std::string& url, const Headers& headers = {}, Progress progress = {});
Result<HttpResponse> http_delete(const std::string& url, const Headers& headers = {});
Result<HttpResponse> http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                         const Headers& headers = {});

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
inline constexpr int http_connect_timeout_s = LUMIVORA_HTTP_CONNECT_TIMEOUT_S;
inline constexpr int http_stall_timeout_s = LUMIVORA_HTTP_STALL_TIMEOUT_S;
inline constexpr int http_total_timeout_s = LUMIVORA_HTTP_TOTAL_TIMEOUT_S;

// Succeeds when the text can travel unchanged as a header value: no control
// characters (a line break would end the header), no blank at either end.
Status check_header_value(std::string_view value);

// "404 Not Found" style text for a status; unknown codes give "<unknown status code>".
std::string status_text(long status);

} // namespace shell
