/*
 * Runs blocking HTTP exchanges through libcurl. The public request calls choose a default deadline
 * where the caller gave none and end in perform, which sets up one handle and runs it on the
 * calling thread. While it runs, libcurl calls back into the collectors, which fill a Transfer on
 * perform's stack and stop the exchange once a ceiling is passed. The flags they leave there are
 * read before libcurl's own result, which would only say that writing failed. Header values are
 * checked before anything is sent.
 */
#include "http.hpp"

#include <lumivora/c_handle.hpp>

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

namespace shell {

namespace {

// Has to come before the first curl_easy_init, which would otherwise do this setup itself, and not
// thread-safely in every libcurl. Threads arriving together wait until the one setup is finished.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange's answer as it arrives, with what it may still take.
struct Transfer {
    HttpResponse response;
    std::uint64_t max_body = max_answer_bytes;
    // Keeps growing across redirects, although the collected headers are cleared for each new set.
    std::uint64_t header_bytes = 0;
    // The two flags record why a collector stopped, since libcurl reports both cases with the same
    // write error.
    bool body_too_large = false;
    bool headers_too_large = false;
};

// libcurl's write callback; target is the Transfer given as CURLOPT_WRITEDATA. An empty piece
// returns 0, which equals its length and so does not count as a refusal.
size_t collect_body(char* data, size_t size, size_t count, void* target)
{
    auto* transfer = static_cast<Transfer*>(target);
    const size_t length = size * count;
    // libcurl hands over decoded bytes a piece at a time: stopping here stops
    // the decoding too. Returning less than given ends the transfer.
    if (length > transfer->max_body - transfer->response.body.size()) {
        transfer->body_too_large = true;
        return 0;
    }
    // Appending only after the check keeps the body at or below max_body, so the subtraction above
    // cannot wrap. With a ceiling of 65536 and 60000 bytes held, a piece of 5536 still fits and
    // one of 5537 ends the transfer.
    transfer->response.body.append(data, length);
    return length;
}

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included.
size_t collect_header(char* data, size_t size, size_t count, void* target)
{
    auto* transfer = static_cast<Transfer*>(target);
    HttpResponse* response = &transfer->response;
    const size_t length = size * count;
    // Counted over every header set (redirects, 100 Continue) of the exchange.
    transfer->header_bytes += length;
    // Exactly max_header_bytes is still accepted; the first line that goes beyond it ends the
    // transfer.
    if (transfer->header_bytes > max_header_bytes) {
        transfer->headers_too_large = true;
        return 0;
    }
    // The data libcurl passes is not null-terminated, so the length has to be given.
    std::string line(data, length);
    // A new status line (after a redirect or 100 Continue) starts a new header set.
    if (line.rfind("HTTP/", 0) == 0) {
        // What remains at the end is thus the last answer's headers, not those of the redirects
        // that led to it.
        response->headers.clear();
        return length;
    }
    // Splits at the first colon, so an address in a Location value keeps its own. The blank line
    // that closes a set has none and is passed over.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // For "ETag:  abc \r\n" the value starts as "  abc \r\n"; first is 2 and last is 4, which
        // leaves "abc".
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        // Repeated names stay separate entries, as several Set-Cookie lines need.
        response->headers.emplace_back(line.substr(0, colon), value);
    }
    return length;
}

// libcurl passes the total before the received count, while Progress takes them the other way
// round. The results are opposite too: a false from Progress becomes 1, which makes libcurl abort.
// The two upload counters are ignored.
int report_progress(void* callback, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
{
    auto* progress = static_cast<Progress*>(callback);
    return (*progress)(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total)) ? 0 : 1;
}

using CurlPtr = lumivora::common::c_handle<CURL, curl_easy_cleanup>;
using ListPtr = lumivora::common::c_handle<curl_slist, curl_slist_free_all>;
using MimePtr = lumivora::common::c_handle<curl_mime, curl_mime_free>;

// The one place where an exchange is run. The form and progress are borrowed and must stay alive
// until it returns. Without a form or a method the request is a GET.
Result<HttpResponse> perform(const std::string& url, const Headers& headers, curl_mime* form, Progress* progress,
                             HttpLimits limits, const char* method = nullptr)
{
    global_init();
    CurlPtr curl(curl_easy_init());
    if (!curl)
        return fail("cannot create an HTTP client");
    Transfer transfer;
    transfer.max_body = limits.max_body_bytes;
    ListPtr list;
    for (const auto& [name, value] : headers) {
        // One unusable value fails the whole call before a connection is opened, rather than
        // sending the request without that header.
        if (auto usable = check_header_value(value); !usable)
            return fail("header `" + name + "` not sent: " + usable.error());
        // libcurl drops a header given as "Name:"; "Name;" sends it empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Append returns the head of the list, which is the same pointer once the list has an
        // entry. Releasing first keeps reset from freeing the list it is about to hold. libcurl
        // copies the text, so the line may go out of scope.
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip before uploads.
    list.reset(curl_slist_append(list.release(), "Expect:"));

    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // libcurl keeps a pointer to this list and makes no copy, so the list must outlive the
    // transfer.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect fails the exchange, which also ends a redirect loop.
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which do not work in a program with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // A peer that accepts and then never answers must not hold the calling
    // task forever: a bound on connecting, on a stalled transfer (no byte
    // either way for the stall time), and on the whole exchange, which the
    // caller sizes (a 25 MB upload on a slow line needs far longer than a
    // JSON answer).
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, long(http_connect_timeout_s));
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, long(http_stall_timeout_s));
    // The public calls have replaced a zero by now; libcurl would take 0 as no limit at all.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, long(limits.total_timeout_s));
    // An answer that declares a length beyond the ceiling is refused before
    // its body is read; one that does not is cut off as it passes it.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.max_body_bytes));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    // Both collectors write to this one Transfer, which stays in place on the stack until the
    // transfer is over.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
    // Setting a form also turns the request into a POST.
    if (form)
        curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form);
    // Replaces just the method's word: a DELETE is otherwise handled like a GET, without a request
    // body.
    if (method)
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
    // http_get passes a pointer even when its caller gave no callback, so the function itself is
    // tested too. Calling an empty one would throw inside libcurl's C code.
    if (progress && *progress) {
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, report_progress);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, progress);
        // Progress reports are off by default in libcurl; without this the callback would not be
        // called.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    }
    // Zeroed so that an empty buffer can be told from a message; libcurl writes to it during the
    // transfer.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(curl.get());
    // Tested before the general failure below, so the caller learns about the ceiling. The flag
    // covers a body cut off on the way, the code a length declared too large.
    if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail("the answer from " + url + " is larger than the " + std::to_string(limits.max_body_bytes)
                    + " bytes this exchange accepts");
    if (transfer.headers_too_large)
        return fail("the answer from " + url + " has more than " + std::to_string(max_header_bytes)
                    + " bytes of headers");
    // Connection errors, timeouts, too many redirects and an abort by the progress callback arrive
    // here. A 404 does not: for libcurl it is a completed transfer.
    if (code != CURLE_OK)
        return fail(std::string("error sending request for url (") + url
                    + "): " + (error[0] ? error : curl_easy_strerror(code)));
    // After redirects this is the status of the last answer.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // A member is not moved implicitly on return; without std::move the whole body would be
    // copied.
    return std::move(transfer.response);
}

// Fills in a deadline where the caller left none. With the default settings, 0 becomes 60 for a
// GET and 900 for an upload, while a caller's own 5 stays 5.
HttpLimits with_deadline(HttpLimits limits, int deadline_s)
{
    if (limits.total_timeout_s <= 0)
        limits.total_timeout_s = deadline_s;
    return limits;
}

} // namespace

// The callback is taken by value, so its address stays valid for the whole blocking call.
Result<HttpResponse> http_get(const std::string& url, const Headers& headers, Progress progress, HttpLimits limits)
{
    return perform(url, headers, nullptr, &progress, with_deadline(limits, http_answer_timeout_s));
}

Result<HttpResponse> http_delete(const std::string& url, const Headers& headers, HttpLimits limits)
{
    return perform(url, headers, nullptr, nullptr, with_deadline(limits, http_answer_timeout_s), "DELETE");
}

// Builds the form first and then hands it to perform, which makes its own handle for the transfer.
// The form is declared after its owner and is therefore freed before it.
Result<HttpResponse> http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                         const Headers& headers, HttpLimits limits)
{
    // perform does this too, but a handle is already created here.
    global_init();
    CurlPtr owner(curl_easy_init());
    MimePtr form(curl_mime_init(owner.get()));
    for (const MultipartPart& part : parts) {
        curl_mimepart* field = curl_mime_addpart(form.get());
        curl_mime_name(field, part.name.c_str());
        // The explicit size lets data contain zero bytes. libcurl copies it, so a large upload is
        // in memory twice during the exchange.
        curl_mime_data(field, part.data.data(), part.data.size());
        if (!part.file_name.empty())
            curl_mime_filename(field, part.file_name.c_str());
        if (!part.content_type.empty())
            curl_mime_type(field, part.content_type.c_str());
    }
    return perform(url, headers, form.get(), nullptr, with_deadline(limits, http_total_timeout_s));
}

// perform applies this to each header it is given. An empty value passes.
Status check_header_value(std::string_view value)
{
    // Read as unsigned, so the bytes of UTF-8 text, 0x80 and above, pass; as signed values they
    // would be negative and count as control characters. A tab is allowed here but refused at
    // either end below.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return fail("a header value cannot hold line breaks or other control characters");
    }
    // The empty test has to come first: front and back are undefined on an empty view.
    if (!value.empty()
        && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
        return fail("a header value cannot start or end with a blank");
    return {};
}

std::string status_text(long status)
{
    // The registered codes (IANA HTTP Status Code Registry), in the
    // phrasing this client has always used for the ones it had before.
    static const std::map<long, const char*> reasons {{100, "Continue"},
                                                      {101, "Switching Protocols"},
                                                      {102, "Processing"},
                                                      {103, "Early Hints"},
                                                      {200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {203, "Non Authoritative Information"},
                                                      {204, "No Content"},
                                                      {205, "Reset Content"},
                                                      {206, "Partial Content"},
                                                      {207, "Multi-Status"},
                                                      {208, "Already Reported"},
                                                      {226, "IM Used"},
                                                      {300, "Multiple Choices"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {304, "Not Modified"},
                                                      {305, "Use Proxy"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {402, "Payment Required"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {406, "Not Acceptable"},
                                                      {407, "Proxy Authentication Required"},
                                                      {408, "Request Timeout"},
                                                      {409, "Conflict"},
                                                      {410, "Gone"},
                                                      {411, "Length Required"},
                                                      {412, "Precondition Failed"},
                                                      {413, "Payload Too Large"},
                                                      {414, "URI Too Long"},
                                                      {415, "Unsupported Media Type"},
                                                      {416, "Range Not Satisfiable"},
                                                      {417, "Expectation Failed"},
                                                      {418, "I'm a teapot"},
                                                      {421, "Misdirected Request"},
                                                      {422, "Unprocessable Entity"},
                                                      {423, "Locked"},
                                                      {424, "Failed Dependency"},
                                                      {425, "Too Early"},
                                                      {426, "Upgrade Required"},
                                                      {428, "Precondition Required"},
                                                      {429, "Too Many Requests"},
                                                      {431, "Request Header Fields Too Large"},
                                                      {451, "Unavailable For Legal Reasons"},
                                                      {500, "Internal Server Error"},
                                                      {501, "Not Implemented"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"},
                                                      {505, "HTTP Version Not Supported"},
                                                      {506, "Variant Also Negotiates"},
                                                      {507, "Insufficient Storage"},
                                                      {508, "Loop Detected"},
                                                      {510, "Not Extended"},
                                                      {511, "Network Authentication Required"}};
    // Looked up with find, since the const table has no operator[].
    auto found = reasons.find(status);
    // 404 gives "404 Not Found"; 306, which the table does not hold, gives "306 <unknown status
    // code>".
    return std::to_string(status) + " " + (found != reasons.end() ? found->second : "<unknown status code>");
}

} // namespace shell
