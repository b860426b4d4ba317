#include "http_helpers.hpp"

#include "pages.hpp"

#include <algorithm>

namespace share {

namespace {

using json = nlohmann::json;

std::string dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_chunked(const httplib::Request& req)
{
    return media_type(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// A request with neither a length nor chunked framing has no body (RFC 9112);
// the library would otherwise wait for the client to close.
bool has_no_body(const httplib::Request& req)
{
    return !req.has_header("Content-Length") && !is_chunked(req);
}

// What a read that stopped early means for the client: too much, refused
// on the way, silent too long or malformed. The answer is set unless the
// body arrived whole and acceptable.
bool finish_read(httplib::Response& res, bool complete, bool over, const BodyLimits& limits,
                 std::chrono::steady_clock::time_point last_data, const std::string& refusal, ReplyStyle style)
{
    if (complete && refusal.empty())
        return true;
    auto refuse = [&](int status, const std::string& text) {
        reply_refusal(res, style, status, text);
        // Whatever the client still sends is not read: the connection ends
        // after the answer.
        close_after(res);
        return false;
    };
    if (over || res.status == 413)
        return refuse(413, "the request body exceeds " + std::to_string(limits.max_bytes) + " bytes");
    if (!refusal.empty())
        return refuse(400, refusal);
    // The library reports a silent client and a malformed body alike; a
    // failure that comes a whole read time-out after the last data is the
    // former.
    auto silence = std::chrono::steady_clock::now() - last_data;
    if (silence >= limits.read_timeout - std::chrono::milliseconds(250))
        return refuse(408, "the request body did not arrive in full within "
                               + std::to_string(limits.read_timeout.count()) + " seconds");
    return refuse(400, "the request body is malformed or was cut short");
}

// cpp-httplib tells a multipart body by its Content-Type as written: it
// must start with "multipart/form-data" in lower case, and the boundary is
// whatever follows the first "boundary=". Any other spelling of the same
// type sends the body to a reader that is not there (an exception, so a
// 500), and a parameter after the boundary becomes part of it. The library
// reads that header again when the body is read, so before that it is
// rewritten in the one form the library reads as meant: the media type in
// lower case and the boundary, as parsed here, quoted. Handlers are handed
// the library's own request as const; the object itself is not.
bool spell_form_type_for_the_library(const httplib::Request& req)
{
    auto boundary = multipart_boundary(req.get_header_value("Content-Type"));
    if (!boundary)
        return false;
    auto& headers = const_cast<httplib::Request&>(req).headers;
    headers.erase("Content-Type");
    headers.emplace("Content-Type", "multipart/form-data; boundary=\"" + *boundary + "\"");
    return true;
}

bool is_multipart(const httplib::Request& req)
{
    return media_type(req.get_header_value("Content-Type")) == "multipart/form-data";
}

} // namespace

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void reply_json(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump(body) + "\n", "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& text)
{
    reply_json(res, status, json {{"error", text}});
}

void reply_account(httplib::Response& res, int status, const std::string& error)
{
    reply_json(res, status, json {{"success", false}, {"error", error}});
}

void reply_refusal(httplib::Response& res, ReplyStyle style, int status, const std::string& text)
{
    if (style == ReplyStyle::account)
        reply_account(res, status, text);
    else
        reply_error(res, status, text);
}

void too_many(httplib::Response& res, std::chrono::seconds wait, const std::string& text)
{
    res.set_header("Retry-After", std::to_string(std::max<long long>(wait.count(), 1)));
    reply_error(res, 429, text);
}

void reply_text(httplib::Response& res, int status, const std::string& text)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void reply_page(httplib::Response& res, int status, const std::string& html, const char* cache)
{
    res.status = status;
    res.set_header("Cache-Control", cache);
    res.set_header("Content-Security-Policy", page_policy);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(html, "text/html; charset=utf-8");
}

void close_after(httplib::Response& res)
{
    res.set_header("Connection", "close");
}

std::string retry_text(std::chrono::seconds wait)
{
    auto minutes = (wait.count() + 59) / 60;
    if (wait.count() < 60)
        return std::to_string(wait.count()) + " seconds";
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

std::optional<std::string> single_header(const httplib::Request& req, const char* name)
{
    if (req.get_header_value_count(name) != 1)
        return std::nullopt;
    return req.get_header_value(name);
}

std::vector<std::string> header_values(const httplib::Request& req, const char* name)
{
    std::vector<std::string> values;
    for (std::size_t i = 0; i < req.get_header_value_count(name); ++i)
        values.push_back(req.get_header_value(name, i));
    return values;
}

std::string cookie_value(const httplib::Request& req, std::string_view name)
{
    const std::string prefix = std::string(name) + "=";
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string cookies = req.get_header_value("Cookie", i);
        std::size_t pos = 0;
        while (pos < cookies.size()) {
            auto end = cookies.find(';', pos);
            std::string item = cookies.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? cookies.size() : end + 1;
            auto first = item.find_first_not_of(' ');
            if (first == std::string::npos)
                continue;
            item = item.substr(first);
            if (item.rfind(prefix, 0) == 0)
                return item.substr(prefix.size());
        }
    }
    return {};
}

void drain(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader, std::size_t limit)
{
    if (has_no_body(req))
        return;
    std::size_t total = 0;
    bool fits = true;
    if (req.has_header("Content-Length")) {
        const std::string value = req.get_header_value("Content-Length");
        fits = !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos
               && std::stoull(value) <= limit;
    }
    bool complete = false;
    if (fits) {
        auto sink = [&](const char*, std::size_t size) {
            total += size;
            return total <= limit;
        };
        complete = req.is_multipart_form_data() ? reader([](const httplib::MultipartFormData&) { return true; }, sink)
                                                : reader(sink);
    }
    if (!complete)
        close_after(res);
}

bool declared_length_fits(const httplib::Request& req, httplib::Response& res, std::size_t limit, ReplyStyle style)
{
    if (!req.has_header("Content-Length"))
        return true;
    const std::string value = req.get_header_value("Content-Length");
    int status = 0;
    std::string text;
    if (req.get_header_value_count("Content-Length") != 1 || value.empty() || value.size() > 18
        || value.find_first_not_of("0123456789") != std::string::npos) {
        status = 400;
        text = "malformed Content-Length";
    } else if (std::stoull(value) > limit) {
        // Refused before reading: the client learns at once instead of
        // sending megabytes that would be thrown away.
        status = 413;
        text = "the request body exceeds " + std::to_string(limit) + " bytes";
    } else {
        return true;
    }
    reply_refusal(res, style, status, text);
    close_after(res);
    return false;
}

bool read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
               const BodyLimits& limits, ReplyStyle style, std::string& body)
{
    if (!declared_length_fits(req, res, limits.max_bytes, style))
        return false;
    if (is_multipart(req)) {
        // The library only hands multipart bodies out in parts; they are
        // refused here in any spelling of the type.
        drain(req, res, reader, limits.max_bytes);
        if (style == ReplyStyle::account)
            reply_account(res, 415, "Send the user name and password as JSON (application/json).");
        else
            reply_error(res, 415, "this endpoint does not take multipart bodies");
        return false;
    }
    body.clear();
    if (has_no_body(req))
        return true;
    bool over = false;
    auto last_data = std::chrono::steady_clock::now();
    bool complete = reader([&](const char* data, std::size_t size) {
        last_data = std::chrono::steady_clock::now();
        if (body.size() + size > limits.max_bytes) {
            over = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    return finish_read(res, complete, over, limits, last_data, {}, style);
}

bool read_form(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
               const BodyLimits& limits, std::size_t max_parts, std::vector<FormPart>& parts)
{
    if (!declared_length_fits(req, res, limits.max_bytes, ReplyStyle::plain))
        return false;
    if (has_no_body(req)) {
        reply_error(res, 411, "the form needs a Content-Length or chunked framing");
        return false;
    }
    if (!spell_form_type_for_the_library(req)) {
        drain(req, res, reader, limits.max_bytes);
        reply_error(res, 415, "the body must be multipart/form-data with a boundary");
        return false;
    }
    bool over = false;
    std::string refusal;
    std::size_t total = 0;
    auto last_data = std::chrono::steady_clock::now();
    parts.clear();
    bool complete = reader(
        [&](const httplib::MultipartFormData& header) {
            last_data = std::chrono::steady_clock::now();
            if (parts.size() == max_parts) {
                refusal = "more than " + std::to_string(max_parts) + " form fields";
                return false;
            }
            if (header.name.empty()) {
                refusal = "a form field has no name";
                return false;
            }
            parts.push_back({header.name, header.filename, header.content_type, {}});
            return true;
        },
        [&](const char* data, std::size_t size) {
            last_data = std::chrono::steady_clock::now();
            total += size;
            if (total > limits.max_bytes || parts.empty()) {
                over = total > limits.max_bytes;
                return false;
            }
            parts.back().data.append(data, size);
            return true;
        });
    return finish_read(res, complete, over, limits, last_data, refusal, ReplyStyle::plain);
}

} // namespace share
