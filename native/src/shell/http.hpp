#pragma once
// A small blocking HTTP client over libcurl. Each call builds its own
// connection; nothing is shared between requests.

#include "result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    Headers headers;  // in the order received; names as sent by the server
    std::string body;
};

struct MultipartPart {
    std::string name;
    std::string data;
    std::string file_name;     // empty: a plain field
    std::string content_type;  // empty: libcurl's default
};

// Called with (bytes received so far, total or 0 when unknown); return false to abort.
using Progress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// A failure is a transport error (no connection, bad address, aborted);
// any HTTP status, 4xx and 5xx included, is a response.
Result<HttpResponse> http_get(const std::string& url, const Headers& headers = {}, Progress progress = {});
Result<HttpResponse> http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                                const Headers& headers = {});

// "404 Not Found" style text for a status; unknown codes give "<unknown status code>".
std::string status_text(long status);

} // namespace shell
