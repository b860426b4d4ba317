#include "share_server.hpp"

#include "file_blobs.hpp"
#include "front.hpp"
#include "ids.hpp"
#include "maintenance.hpp"
#include "multipart.hpp"
#include "pages.hpp"
#include "passwords.hpp"
#include "png_check.hpp"
#include "releases.hpp"
#include "text.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sys/socket.h>
#include <thread>

namespace share {

namespace {

using json = nlohmann::json;

constexpr const char* session_cookie = "lumivora_session";
constexpr std::int64_t session_seconds = 30LL * 24 * 3600;
// Multipart framing around the image: boundaries, part headers, the userId field.
constexpr std::size_t upload_overhead = 64 * 1024;

// The library parses and routes; connections come from the front, which
// hands over only those whose request has arrived.
class Engine : public httplib::Server {
public:
    void serve(httplib::Stream& stream)
    {
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
};

FrontLimits front_limits(const Options& o)
{
    FrontLimits limits;
    limits.head_deadline = std::chrono::seconds(o.request_timeout_seconds);
    limits.max_head_bytes = o.max_header_bytes;
    limits.max_header_lines = static_cast<std::size_t>(o.max_headers);
    limits.max_connections_per_address = static_cast<std::size_t>(o.max_connections_per_address);
    limits.max_body_bytes = std::max(o.max_image_bytes + upload_overhead, o.max_form_bytes);
    limits.read_timeout = std::chrono::seconds(o.read_timeout_seconds);
    limits.write_timeout = std::chrono::seconds(o.write_timeout_seconds);
    limits.min_body_bytes_per_second = o.min_body_rate;
    limits.threads = o.threads;
    return limits;
}

// The settings were checked when parsed; a bad list trusts no one.
AddressSet proxies_of(const Options& o)
{
    auto set = AddressSet::parse(o.trusted_proxies);
    return set ? *set : AddressSet{};
}

std::vector<std::string> header_values(const httplib::Request& req, const char* name)
{
    std::vector<std::string> values;
    for (std::size_t i = 0; i < req.get_header_value_count(name); ++i) values.push_back(req.get_header_value(name, i));
    return values;
}


std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply_json(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump(body) + "\n", "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& text)
{
    reply_json(res, status, json{{"error", text}});
}

void too_many(httplib::Response& res, std::chrono::seconds wait, const std::string& text)
{
    res.set_header("Retry-After", std::to_string(std::max<long long>(wait.count(), 1)));
    reply_error(res, 429, text);
}

// The account pages read `success` and show `error`.
void reply_account(httplib::Response& res, int status, const std::string& error)
{
    reply_json(res, status, json{{"success", false}, {"error", error}});
}

void reply_text(httplib::Response& res, int status, const std::string& text)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void reply_page(httplib::Response& res, int status, const std::string& html, const char* cache = "no-store")
{
    res.status = status;
    res.set_header("Cache-Control", cache);
    res.set_header("Content-Security-Policy", page_policy);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(html, "text/html; charset=utf-8");
}

void close_after(httplib::Response& res) { res.set_header("Connection", "close"); }

// The one value of a header that must appear exactly once; none otherwise.
std::optional<std::string> single_header(const httplib::Request& req, const char* name)
{
    if (req.get_header_value_count(name) != 1) return std::nullopt;
    return req.get_header_value(name);
}

std::string origin_of_url(const std::string& url)
{
    auto scheme_end = url.find("://");
    auto path = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    return url.substr(0, path);
}

// Control characters would let a client forge log lines.
std::string printable(const std::string& text)
{
    std::string out;
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

// Hides secrets (delete keys) from the request log.
std::string loggable_path(const std::string& path)
{
    if (path.rfind("/d/", 0) == 0) {
        auto slash = path.find('/', 3);
        if (slash != std::string::npos) return printable(path.substr(0, slash)) + "/…";
    }
    return printable(path.substr(0, 200));
}

std::string session_token_from(const httplib::Request& req)
{
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string cookies = req.get_header_value("Cookie", i);
        std::size_t pos = 0;
        while (pos < cookies.size()) {
            auto end = cookies.find(';', pos);
            std::string item = cookies.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? cookies.size() : end + 1;
            auto first = item.find_first_not_of(' ');
            if (first == std::string::npos) continue;
            item = item.substr(first);
            std::string prefix = std::string(session_cookie) + "=";
            if (item.rfind(prefix, 0) == 0) return item.substr(prefix.size());
        }
    }
    return {};
}

struct Credentials {
    std::string username;
    std::string password;
};

// Parses {"username": text, "password": text}; on failure the answer is set.
std::optional<Credentials> read_credentials(const httplib::Request& req, httplib::Response& res,
                                            const std::string& body)
{
    if (media_type(req.get_header_value("Content-Type")) != "application/json") {
        reply_account(res, 415, "Send the user name and password as JSON (application/json).");
        return std::nullopt;
    }
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        reply_account(res, 400, "The request is not a JSON object.");
        return std::nullopt;
    }
    auto username = value.find("username");
    auto password = value.find("password");
    if (username == value.end() || password == value.end() || !username->is_string() || !password->is_string()) {
        reply_account(res, 400, "Username and password must both be given as text.");
        return std::nullopt;
    }
    Credentials c{username->get<std::string>(), password->get<std::string>()};
    if (c.username.empty() || c.password.empty()) {
        reply_account(res, 400, "Please enter username and password.");
        return std::nullopt;
    }
    if (!utf8_length(c.username) || !utf8_length(c.password)) {
        reply_account(res, 400, "Username and password must be valid UTF-8 text.");
        return std::nullopt;
    }
    return c;
}

bool valid_username(const std::string& name)
{
    if (name.size() < 3 || name.size() > 32) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

constexpr std::size_t min_password_bytes = 8;
constexpr std::size_t max_password_bytes = 1024;

std::string retry_text(std::chrono::seconds wait)
{
    auto minutes = (wait.count() + 59) / 60;
    if (wait.count() < 60) return std::to_string(wait.count()) + " seconds";
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

bool is_chunked(const httplib::Request& req)
{
    return media_type(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// A request with neither a length nor chunked framing has no body (RFC 9112);
// the library would otherwise wait for the client to close.
bool has_no_body(const httplib::Request& req) { return !req.has_header("Content-Length") && !is_chunked(req); }

// Reads and drops a body that is refused for its headers, so that the
// refusal reaches the client instead of a reset connection. Bodies larger
// than the limit are left unread; the connection then ends after the answer.
void drain(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
           std::size_t limit)
{
    if (has_no_body(req)) return;
    std::size_t total = 0;
    bool fits = true;
    if (req.has_header("Content-Length")) {
        const std::string value = req.get_header_value("Content-Length");
        fits = !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos &&
               std::stoull(value) <= limit;
    }
    bool complete = false;
    if (fits) {
        auto sink = [&](const char*, std::size_t size) {
            total += size;
            return total <= limit;
        };
        complete = req.is_multipart_form_data()
                       ? reader([](const httplib::MultipartFormData&) { return true; }, sink)
                       : reader(sink);
    }
    if (!complete) close_after(res);
}

// Checks a declared Content-Length before anything is read; on refusal the
// answer is set.
bool declared_length_fits(const httplib::Request& req, httplib::Response& res, std::size_t limit, bool account_style)
{
    if (!req.has_header("Content-Length")) return true;
    const std::string value = req.get_header_value("Content-Length");
    int status = 0;
    std::string text;
    if (req.get_header_value_count("Content-Length") != 1 || value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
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
    if (account_style) reply_account(res, status, text); else reply_error(res, status, text);
    close_after(res);
    return false;
}

} // namespace

ShareServer::ShareServer(Options options, RecordStore& records, BlobStore& blobs, std::string releases_dir,
                         std::ostream& log)
    : m_options(std::move(options)),
      m_records(records),
      m_shared(records.shared_limits()),
      m_blobs(blobs),
      m_releases_dir(std::move(releases_dir)),
      m_log(log),
      m_user_failures("login-user", m_options.login_attempts, std::chrono::seconds(m_options.login_window_seconds)),
      m_address_attempts("login-address", m_options.login_attempts * 10,
                         std::chrono::seconds(m_options.login_window_seconds)),
      m_registrations_by_address("register-address", m_options.registrations_per_address, std::chrono::hours(1)),
      m_registrations("register", m_options.registrations_per_hour, std::chrono::hours(1)),
      m_uploads_by_client("upload-client", m_options.uploads_per_minute, std::chrono::minutes(1)),
      m_uploads_by_address("upload-address", m_options.uploads_per_minute * 10, std::chrono::minutes(1)),
      m_http(std::make_unique<Engine>())
{
    if (m_shared) {
        auto log = [this](const std::string& line) { log_line(line); };
        for (RateLimit* limit : {&m_user_failures, &m_address_attempts, &m_registrations_by_address, &m_registrations,
                                 &m_uploads_by_client, &m_uploads_by_address})
            limit->share(m_shared, log);
    }
    publish(m_options, m_options.public_url);
    add_routes();
    m_front = std::make_unique<Front>(
        front_limits(m_options), [this](httplib::Stream& stream) { static_cast<Engine&>(*m_http).serve(stream); },
        [this](const std::string& address) { return live().proxies.contains(address); },
        [this](const std::string& line) {
            if (!live().options.quiet) log_line(line);
        });
}

void ShareServer::publish(const Options& options, const std::string& public_url)
{
    auto next = std::make_unique<Live>();
    next->options = options;
    next->public_url = public_url;
    next->public_origin = origin_of_url(public_url);
    next->proxies = proxies_of(options);
    // Limits per window follow the settings; an address may carry many
    // clients (an office, a proxy without the trusted setting), so it gets
    // ten clients' worth.
    const auto login_window = std::chrono::seconds(options.login_window_seconds);
    m_user_failures.set_limit(options.login_attempts, login_window);
    m_address_attempts.set_limit(options.login_attempts * 10, login_window);
    m_registrations_by_address.set_limit(options.registrations_per_address, std::chrono::hours(1));
    m_registrations.set_limit(options.registrations_per_hour, std::chrono::hours(1));
    m_uploads_by_client.set_limit(options.uploads_per_minute, std::chrono::minutes(1));
    m_uploads_by_address.set_limit(options.uploads_per_minute * 10, std::chrono::minutes(1));
    m_live.store(next.get(), std::memory_order_release);
    m_generations.push_back(std::move(next));
}

Reload ShareServer::reload(const Options& next)
{
    std::lock_guard lock(m_reload_mutex);
    Reload outcome = reload_settings(live().options, next);
    if (!outcome.changed.empty()) {
        const Options& o = outcome.options;
        publish(o, o.public_url.empty() ? origin_of(m_options.host, m_options.port) : o.public_url);
        {
            // Quotas are checked against the new figures from the next upload on.
            std::lock_guard quota_lock(m_quota_mutex);
            m_stored_known = false;
        }
        {
            std::lock_guard retention_lock(m_retention_mutex);
            m_retention_recheck = true;
        }
        m_retention_wake.notify_all();
    }
    return outcome;
}

ShareServer::~ShareServer() = default;

void ShareServer::log_line(const std::string& line)
{
    // Stamped when written, under the lock, so the stamps never go backwards
    // down the log.
    std::lock_guard lock(m_log_mutex);
    m_log << rfc3339_utc(std::chrono::system_clock::now()) << ' ' << line << '\n' << std::flush;
}

std::size_t ShareServer::body_limit_for(const std::string& path) const
{
    return path == "/upload" ? m_options.max_image_bytes + upload_overhead : m_options.max_form_bytes;
}

std::string ShareServer::client_of(const httplib::Request& req) const
{
    return client_address(req.remote_addr, header_values(req, "Forwarded"), header_values(req, "X-Forwarded-For"),
                          live().proxies);
}

bool ShareServer::origin_allowed(const httplib::Request& req) const
{
    if (!req.has_header("Origin")) return true;
    auto origin = single_header(req, "Origin");
    return origin && (*origin == live().options.app_origin || *origin == live().public_origin);
}

Result<int> ShareServer::bind()
{
    auto bound = m_front->bind(m_options.host, m_options.port);
    if (!bound) {
        if (m_options.port == 0) return fail("cannot listen on " + m_options.host + " (no free port)");
        return fail("cannot listen on " + origin_of(m_options.host, m_options.port).substr(7) +
                    " (in use, or not an address of this machine)");
    }
    const int port = *bound;
    m_options.port = port;
    std::lock_guard lock(m_reload_mutex);
    const Options& o = live().options;
    publish(o, o.public_url.empty() ? origin_of(m_options.host, port) : o.public_url);
    return port;
}

bool ShareServer::run()
{
    // Always there: a reload may turn retention on.
    std::thread retention([this] { retention_loop(); });
    bool served = m_front->run();
    {
        std::lock_guard lock(m_retention_mutex);
        m_stopping = true;
    }
    m_retention_wake.notify_all();
    if (retention.joinable()) retention.join();
    return served;
}

void ShareServer::stop()
{
    m_front->stop();
    {
        std::lock_guard lock(m_retention_mutex);
        m_stopping = true;
    }
    m_retention_wake.notify_all();
}

Result<std::int64_t> ShareServer::apply_retention()
{
    if (live().options.retention_days <= 0) return std::int64_t{0};
    ImageFilter old;
    old.before = now_seconds() - static_cast<std::int64_t>(live().options.retention_days) * 24 * 3600;
    auto deleted = delete_images(m_records, m_blobs, old);
    std::lock_guard lock(m_quota_mutex);
    m_stored_known = false;  // read again at the next upload
    return deleted;
}

void ShareServer::retention_loop()
{
    std::unique_lock lock(m_retention_mutex);
    while (!m_stopping) {
        lock.unlock();
        auto deleted = apply_retention();
        if (!deleted) log_line("error: retention: " + deleted.error());
        else if (*deleted > 0) log_line("retention: deleted " + std::to_string(*deleted) + " images");
        if (m_shared && !m_blobs.kept_with_records()) {
            // Beside other servers, start-up cannot tell a crashed upload's
            // file from one still being written; an hour later it can.
            auto orphans = remove_orphan_files(m_records, m_blobs, now_seconds() - 3600);
            if (!orphans) log_line("error: " + orphans.error());
            else if (*orphans > 0) log_line("removed " + std::to_string(*orphans) + " image files without a record");
        }
        lock.lock();
        m_retention_wake.wait_for(lock, std::chrono::hours(1), [this] { return m_stopping || m_retention_recheck; });
        m_retention_recheck = false;
    }
}

UploadQuota ShareServer::quota() const
{
    const Options& o = live().options;
    return UploadQuota{o.max_storage_bytes, o.daily_uploads, o.daily_upload_bytes};
}

void ShareServer::refuse_upload(httplib::Response& res, Admission why) const
{
    const UploadQuota q = quota();
    switch (why) {
    case Admission::admitted: return;
    case Admission::storage_full: return reply_error(res, 507, "the server's storage is full");
    case Admission::daily_count:
        res.set_header("Retry-After", "3600");
        return reply_error(res, 429, "this client has reached its " + std::to_string(q.daily_uploads) +
                                         " uploads for the day");
    case Admission::daily_bytes:
        res.set_header("Retry-After", "3600");
        return reply_error(res, 429, "this client has reached its " + std::to_string(q.daily_upload_bytes) +
                                         " bytes of uploads for the day");
    }
}

bool ShareServer::admit_upload(const std::string& uuid, std::int64_t bytes, httplib::Response& res)
{
    if (m_shared) {
        // Every server's uploads count: the records are asked, and asked
        // again, under their lock, when the image is recorded.
        auto admission = m_shared->check_upload(uuid, bytes, quota());
        if (!admission) {
            log_line("error: " + admission.error());
            reply_error(res, 503, "the server cannot read its records right now");
            return false;
        }
        refuse_upload(res, *admission);
        return *admission == Admission::admitted;
    }
    constexpr auto reread_after = std::chrono::seconds(30);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_quota_mutex);
    if (!m_stored_known || now - m_stored_read_at > reread_after) {
        auto total = m_records.usage(ImageFilter{});
        if (!total) {
            log_line("error: " + total.error());
            reply_error(res, 503, "the server cannot read its records right now");
            return false;
        }
        m_stored = *total;
        m_stored_read_at = now;
        m_stored_known = true;
    }
    // Stale tallies go, so that the map stays as small as the active clients.
    if (m_tallies.size() > 10000) {
        for (auto it = m_tallies.begin(); it != m_tallies.end();)
            it = it->second.pending.count == 0 && now - it->second.read_at > reread_after ? m_tallies.erase(it)
                                                                                           : std::next(it);
    }
    Tally& tally = m_tallies[uuid];
    if (tally.read_at == std::chrono::steady_clock::time_point{} || now - tally.read_at > reread_after) {
        ImageFilter mine;
        mine.owner_uuid = uuid;
        mine.since = now_seconds() - 24 * 3600;
        auto day = m_records.usage(mine);
        if (!day) {
            log_line("error: " + day.error());
            reply_error(res, 503, "the server cannot read its records right now");
            return false;
        }
        tally.day = *day;
        tally.read_at = now;
    }
    const UploadQuota q = quota();
    Admission why = Admission::admitted;
    if (m_stored.bytes + m_pending_total.bytes + bytes > q.max_storage_bytes) why = Admission::storage_full;
    else if (tally.day.count + tally.pending.count + 1 > q.daily_uploads) why = Admission::daily_count;
    else if (tally.day.bytes + tally.pending.bytes + bytes > q.daily_upload_bytes) why = Admission::daily_bytes;
    if (why != Admission::admitted) {
        refuse_upload(res, why);
        return false;
    }
    ++tally.pending.count;
    tally.pending.bytes += bytes;
    ++m_pending_total.count;
    m_pending_total.bytes += bytes;
    return true;
}

void ShareServer::release_upload(const std::string& uuid, std::int64_t bytes, bool stored)
{
    if (m_shared) return;
    std::lock_guard lock(m_quota_mutex);
    auto it = m_tallies.find(uuid);
    if (it != m_tallies.end()) {
        --it->second.pending.count;
        it->second.pending.bytes -= bytes;
        if (stored) {
            ++it->second.day.count;
            it->second.day.bytes += bytes;
        }
    }
    --m_pending_total.count;
    m_pending_total.bytes -= bytes;
    if (stored) {
        ++m_stored.count;
        m_stored.bytes += bytes;
    }
}

void ShareServer::note_deleted(std::int64_t bytes)
{
    std::lock_guard lock(m_quota_mutex);
    --m_stored.count;
    m_stored.bytes -= bytes;
}

void ShareServer::add_routes()
{
    httplib::Server& http = *m_http;
    http.set_read_timeout(m_options.read_timeout_seconds, 0);
    http.set_write_timeout(m_options.write_timeout_seconds, 0);
    // One request per connection: a refused body is never read, so the
    // connection must end with the answer, or the rest of the body would be
    // taken for the next request. It also keeps idle connections from
    // holding serving threads.
    http.set_keep_alive_max_count(1);
    http.set_keep_alive_timeout(std::min(m_options.read_timeout_seconds, 5));
    http.set_payload_max_length(m_options.max_image_bytes + upload_overhead);

    // A declared body over the limit is refused before the client sends it.
    http.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
        auto length = req.get_header_value<std::uint64_t>("Content-Length");
        if (length > body_limit_for(req.path)) {
            reply_error(res, 413, "the request body exceeds " + std::to_string(body_limit_for(req.path)) + " bytes");
            close_after(res);
            return 413;
        }
        return 100;
    });

    // Preflight for the app's pages; every other origin is refused.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        if (!req.has_header("Origin")) {
            res.status = 204;
            res.set_header("Allow", "GET, POST, OPTIONS");
            return httplib::Server::HandlerResponse::Handled;
        }
        auto origin = single_header(req, "Origin");
        std::string method = req.get_header_value("Access-Control-Request-Method");
        if (!origin || *origin != live().options.app_origin) {
            reply_error(res, 403, "cross-origin requests are only allowed from " + live().options.app_origin);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (method != "GET" && method != "POST") {
            reply_error(res, 405, "only GET and POST are allowed across origins");
            return httplib::Server::HandlerResponse::Handled;
        }
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
        return httplib::Server::HandlerResponse::Handled;
    });

    // Every answer, refusals included, is readable by the app's own pages.
    http.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        auto origin = single_header(req, "Origin");
        if (origin && *origin == live().options.app_origin && !res.has_header("Access-Control-Allow-Origin")) {
            res.set_header("Access-Control-Allow-Origin", *origin);
            res.set_header("Access-Control-Allow-Credentials", "true");
        }
        if (req.has_header("Origin")) res.set_header("Vary", "Origin");
    });

    // Library-made refusals (unknown path, unreadable request) get a readable body too.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
        const char* text = res.status == 404   ? "no such endpoint"
                           : res.status == 413 ? "the request body is too large"
                           : res.status == 400 ? "malformed or incomplete request"
                           : res.status == 405 ? "method not allowed"
                           : res.status == 416 ? "range not satisfiable"
                           : res.status >= 500 ? "internal error"
                                               : "request refused";
        reply_error(res, res.status, text);
        return httplib::Server::HandlerResponse::Handled;
    }));

    http.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log_line("error: a request failed: " + what);
        reply_error(res, 500, "internal error");
    });

    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (live().options.quiet) return;
        log_line(client_of(req) + " " + printable(req.method.substr(0, 16)) + " " + loggable_path(req.path) + " " +
                 std::to_string(res.status));
    });

    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    using Reader = const httplib::ContentReader&;
    auto only = [](const char* allow) {
        return [allow](Req, Res res) {
            res.set_header("Allow", allow);
            reply_error(res, 405, std::string("this endpoint answers ") + allow + " only");
        };
    };
    auto only_with_body = [this](const char* allow) {
        return [this, allow](Req req, Res res, Reader reader) {
            drain(req, res, reader, m_options.max_form_bytes);
            res.set_header("Allow", allow);
            reply_error(res, 405, std::string("this endpoint answers ") + allow + " only");
        };
    };

    http.Get("/api/connect", [this](Req req, Res res) { connect(req, res); });
    http.Post("/api/connect", only_with_body("GET"));
    http.Post("/upload", [this](Req req, Res res, Reader reader) { upload(req, res, reader); });
    http.Get("/upload", only("POST"));
    http.Get(R"(/i/(.*))", [this](Req req, Res res) { show_image(req, res); });
    http.Get(R"(/d/(.*))", [this](Req req, Res res) { delete_image(req, res); });
    http.Post(R"(/d/(.*))", [this](Req req, Res res, Reader reader) {
        std::string ignored;
        if (read_body(req, res, reader, m_options.max_form_bytes, ignored, false)) delete_image(req, res);
    });
    http.Delete(R"(/d/(.*))", [this](Req req, Res res) { delete_image(req, res); });
    http.Post("/submit-contact", [this](Req req, Res res, Reader reader) { submit_contact(req, res, reader); });
    http.Get("/submit-contact", only("POST"));
    http.Get("/api/updater", [this](Req req, Res res) { updater(req, res); });
    http.Get(R"(/releases/(.*))", [this](Req req, Res res) { release_file(req, res); });
    http.Post("/register", [this](Req req, Res res, Reader reader) { register_user(req, res, reader); });
    http.Get("/register", only("POST"));
    http.Post("/login", [this](Req req, Res res, Reader reader) { login(req, res, reader); });
    http.Get("/login", only("POST"));
    http.Get("/logout", [this](Req req, Res res) { logout(req, res); });
    http.Post("/logout", [this](Req req, Res res, Reader reader) {
        std::string ignored;
        if (read_body(req, res, reader, m_options.max_form_bytes, ignored, true)) logout(req, res);
    });
    http.Get("/auth/google", [this](Req req, Res res) { google(req, res); });
    http.Get("/", [](Req, Res res) {
        reply_page(res, 200, notice_page("Lumivista share server", "This server keeps the screenshots that "
                                                                   "Lumivista shares. Links to them look like "
                                                                   "/i/ followed by 32 letters and digits."));
    });
    http.Get("/healthz", [](Req, Res res) { reply_text(res, 200, "ok"); });
}

bool ShareServer::finish_read(httplib::Response& res, bool complete, bool over, std::size_t limit,
                              std::chrono::steady_clock::time_point last_data, const std::string& refusal,
                              bool account_style)
{
    if (complete && refusal.empty()) return true;
    auto refuse = [&](int status, const std::string& text) {
        if (account_style) reply_account(res, status, text); else reply_error(res, status, text);
        // Whatever the client still sends is not read: the connection ends
        // after the answer.
        close_after(res);
        return false;
    };
    if (over || res.status == 413) return refuse(413, "the request body exceeds " + std::to_string(limit) + " bytes");
    if (!refusal.empty()) return refuse(400, refusal);
    // The library reports a silent client and a malformed body alike; a
    // failure that comes a whole read time-out after the last data is the
    // former.
    auto silence = std::chrono::steady_clock::now() - last_data;
    if (silence >= std::chrono::seconds(m_options.read_timeout_seconds) - std::chrono::milliseconds(250))
        return refuse(408, "the request body did not arrive in full within " +
                               std::to_string(m_options.read_timeout_seconds) + " seconds");
    return refuse(400, "the request body is malformed or was cut short");
}

bool ShareServer::read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                            std::size_t limit, std::string& body, bool account_style)
{
    if (!declared_length_fits(req, res, limit, account_style)) return false;
    if (req.is_multipart_form_data()) {
        // The library only hands multipart bodies out in parts.
        drain(req, res, reader, limit);
        if (account_style) reply_account(res, 415, "Send the user name and password as JSON (application/json).");
        else reply_error(res, 415, "this endpoint does not take multipart bodies");
        return false;
    }
    body.clear();
    if (has_no_body(req)) return true;
    bool over = false;
    auto last_data = std::chrono::steady_clock::now();
    bool complete = reader([&](const char* data, std::size_t size) {
        last_data = std::chrono::steady_clock::now();
        if (body.size() + size > limit) {
            over = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    return finish_read(res, complete, over, limit, last_data, {}, account_style);
}

bool ShareServer::read_form(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                            std::size_t limit, std::size_t max_parts, std::vector<FormPart>& parts)
{
    if (!declared_length_fits(req, res, limit, false)) return false;
    if (has_no_body(req)) {
        reply_error(res, 411, "the form needs a Content-Length or chunked framing");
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
            if (total > limit || parts.empty()) {
                over = total > limit;
                return false;
            }
            parts.back().data.append(data, size);
            return true;
        });
    return finish_read(res, complete, over, limit, last_data, refusal, false);
}

void ShareServer::connect(const httplib::Request& req, httplib::Response& res)
{
    auto uuid = single_header(req, "AUTH_UUID");
    if (!uuid || !is_client_uuid(*uuid))
        return reply_error(res, 400,
                           "AUTH_UUID must be the client identifier: 36 lower-case hexadecimal digits and hyphens");
    auto version = single_header(req, "VERSION_KEY");
    if (!version || !is_version_key(*version)) return reply_error(res, 400, "VERSION_KEY is missing or malformed");
    if (live().options.invite_only) {
        auto allowed = m_records.client_allowed(*uuid);
        if (!allowed) {
            log_line("error: " + allowed.error());
            return reply_error(res, 503, "the server cannot read its records right now");
        }
        if (!*allowed) return reply_error(res, 403, "this server only accepts clients that its operator has allowed");
    }

    std::string token = random_hex(16);
    if (auto status = m_records.record_connect({*uuid, *version, secret_digest(token), now_seconds()}); !status) {
        log_line("error: " + status.error());
        return reply_error(res, 503, "the server cannot store records right now");
    }
    reply_json(res, 200, json{{"token_id", token}});
}

void ShareServer::upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
{
    const std::size_t limit = m_options.max_image_bytes + upload_overhead;
    if (!origin_allowed(req)) {
        drain(req, res, reader, limit);
        return reply_error(res, 403, "uploads from this origin are not allowed");
    }
    if (!multipart_boundary(req.get_header_value("Content-Type"))) {
        drain(req, res, reader, limit);
        return reply_error(res, 415, "the upload must be multipart/form-data with a boundary");
    }
    if (!declared_length_fits(req, res, limit, false)) return;
    // Who may upload is settled before the body is read: only an identifier
    // that has connected (and, by invitation, was allowed), at a bounded rate.
    auto uuid = single_header(req, "AUTH_UUID");
    if (!uuid || !is_client_uuid(*uuid)) {
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 400,
                           "AUTH_UUID must be the client identifier: 36 lower-case hexadecimal digits and hyphens");
    }
    auto known = m_records.client_known(*uuid);
    if (known && *known && live().options.invite_only) known = m_records.client_allowed(*uuid);
    if (!known) {
        log_line("error: " + known.error());
        return reply_error(res, 503, "the server cannot read its records right now");
    }
    if (!*known) {
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 403, "this client has not connected to the server; connect first");
    }
    const auto now = AttemptLimiter::Clock::now();
    const std::string address_key = "address:" + limit_key(client_of(req));
    const auto wait = std::max(m_uploads_by_client.wait_for(*uuid, now), m_uploads_by_address.wait_for(address_key, now));
    if (wait.count() > 0) {
        drain(req, res, reader, m_options.max_form_bytes);
        return too_many(res, wait, "too many uploads; try again in " + retry_text(wait));
    }
    m_uploads_by_client.add(*uuid, now);
    m_uploads_by_address.add(address_key, now);

    std::vector<FormPart> parts;
    if (!read_form(req, res, reader, limit, 4, parts)) return;

    const FormPart* image = nullptr;
    const FormPart* user = nullptr;
    for (const FormPart& part : parts) {
        const FormPart** slot = part.name == "image" ? &image : part.name == "userId" ? &user : nullptr;
        if (!slot) return reply_error(res, 400, "unexpected form field \"" + part.name + "\"");
        if (*slot) return reply_error(res, 400, "the form field \"" + part.name + "\" appears twice");
        *slot = &part;
    }
    if (!image) return reply_error(res, 400, "the form field \"image\" is missing");
    if (!user) return reply_error(res, 400, "the form field \"userId\" is missing");
    if (image->file_name.empty()) return reply_error(res, 400, "the form field \"image\" must be a file");
    if (!user->file_name.empty()) return reply_error(res, 400, "the form field \"userId\" must be a plain field");
    if (!is_client_uuid(user->data)) return reply_error(res, 400, "userId is not a well-formed client identifier");
    if (user->data != *uuid) return reply_error(res, 400, "userId and AUTH_UUID name different clients");
    if (!image->content_type.empty() && media_type(image->content_type) != "image/png")
        return reply_error(res, 415, "the image must be image/png");
    if (image->data.size() > m_options.max_image_bytes)
        return reply_error(res, 413, "the image exceeds " + std::to_string(m_options.max_image_bytes) + " bytes");
    PngLimits png_limits;
    png_limits.max_side = live().options.max_png_side;
    png_limits.max_decoded_bytes = live().options.max_decoded_bytes;
    auto png = check_png(image->data, png_limits);
    if (!png) return reply_error(res, 415, "the image is not a valid PNG file: " + png.error());

    const auto size = static_cast<std::int64_t>(image->data.size());
    if (!admit_upload(*uuid, size, res)) return;
    struct Reservation {
        ShareServer* server;
        std::string uuid;
        std::int64_t size;
        bool stored = false;
        ~Reservation() { server->release_upload(uuid, size, stored); }
    } reservation{this, *uuid, size};

    ImageRecord record;
    record.id = new_random_id();
    const std::string delete_key = new_random_id();
    record.delete_digest = secret_digest(delete_key);
    record.owner_uuid = *uuid;
    record.size = static_cast<std::int64_t>(image->data.size());
    record.sha256 = sha256_hex(image->data);
    record.width = png->width;
    record.height = png->height;
    record.created_at = now_seconds();

    // The file first, then the record: a record never points at missing
    // bytes. Bytes kept in the records' database go in with the record.
    const bool with_record = m_shared && m_blobs.kept_with_records();
    if (!with_record) {
        if (auto status = m_blobs.put(record.id, image->data); !status) {
            log_line("error: " + status.error());
            return reply_error(res, 503, "the server cannot store images right now");
        }
    }
    if (m_shared) {
        auto admission = m_shared->add_image_within(
            record, quota(), with_record ? std::optional<std::string_view>(image->data) : std::nullopt);
        if (!admission || *admission != Admission::admitted) {
            if (!with_record) (void)m_blobs.remove(record.id);
            if (admission) return refuse_upload(res, *admission);
            log_line("error: " + admission.error());
            return reply_error(res, 503, "the server cannot store records right now");
        }
    } else if (auto status = m_records.add_image(record); !status) {
        log_line("error: " + status.error());
        (void)m_blobs.remove(record.id);
        return reply_error(res, 503, "the server cannot store records right now");
    }
    reservation.stored = true;
    const std::string url = live().public_url + "/i/" + record.id;
    res.set_header("Location", url);
    reply_json(res, 201, json{{"url", url},
                              {"image_url", url + ".png"},
                              {"delete_url", live().public_url + "/d/" + record.id + "/" + delete_key},
                              {"id", record.id},
                              {"width", record.width},
                              {"height", record.height},
                              {"size", record.size}});
}

void ShareServer::show_image(const httplib::Request& req, httplib::Response& res)
{
    std::string name = req.matches[1];
    bool raw = name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
    std::string id = raw ? name.substr(0, name.size() - 4) : name;
    if (!is_random_id(id)) return reply_text(res, 400, "Bad request: malformed image identifier.");

    auto record = m_records.find_image(id);
    if (!record) {
        log_line("error: " + record.error());
        return reply_text(res, 503, "The server cannot read its records right now.");
    }
    if (!*record) return reply_page(res, 404, notice_page("Not found", "There is no screenshot at this address."));

    if (!raw) {
        // The size is the one read from the file's header when it was
        // accepted, after the whole image had decoded to it.
        const std::string page_url = live().public_url + "/i/" + id;
        return reply_page(res, 200,
                          image_page(id + ".png", page_url, page_url + ".png", (*record)->width, (*record)->height,
                                     (*record)->size),
                          "private, max-age=60");
    }
    const std::string etag = "\"" + (*record)->sha256 + "\"";
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", "private, max-age=86400");
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_header("Content-Disposition", "inline; filename=\"lumivista-" + id + ".png\"");
    if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
    }
    auto bytes = m_blobs.get(id);
    if (!bytes) {
        log_line("error: " + bytes.error());
        return reply_text(res, 503, "The server cannot read its images right now.");
    }
    if (!*bytes) {
        log_line("error: the file of image " + id + " is missing");
        return reply_page(res, 404, notice_page("Not found", "There is no screenshot at this address."));
    }
    res.status = 200;
    res.set_content(std::move(**bytes), "image/png");
}

void ShareServer::delete_image(const httplib::Request& req, httplib::Response& res)
{
    std::string rest = req.matches[1];
    auto slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (!is_random_id(id) || !is_random_id(key)) return reply_text(res, 400, "Bad request: malformed delete link.");

    auto record = m_records.find_image(id);
    if (!record) {
        log_line("error: " + record.error());
        return reply_text(res, 503, "The server cannot read its records right now.");
    }
    // A wrong key looks exactly like a missing image.
    if (!*record || !same_secret(secret_digest(key), (*record)->delete_digest)) {
        if (req.method == "DELETE") return reply_error(res, 404, "no such image");
        return reply_page(res, 404, notice_page("Not found", "There is no screenshot at this address."));
    }
    if (req.method == "GET")
        return reply_page(res, 200, delete_page(key, "../../i/" + id + ".png"));

    auto removed = m_records.remove_image(id);
    if (!removed) {
        log_line("error: " + removed.error());
        return reply_text(res, 503, "The server cannot change its records right now.");
    }
    if (auto status = m_blobs.remove(id); !status) log_line("error: " + status.error());
    if (*removed) note_deleted((*record)->size);
    if (req.method == "DELETE") {
        res.status = 204;
        return;
    }
    reply_page(res, 200, notice_page("Deleted", "The screenshot was deleted; its link no longer works."));
}

void ShareServer::submit_contact(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader)
{
    if (!origin_allowed(req)) {
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 403, "suggestions from this origin are not allowed");
    }
    if (!multipart_boundary(req.get_header_value("Content-Type"))) {
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 415, "send the suggestion as multipart/form-data");
    }
    std::vector<FormPart> parts;
    if (!read_form(req, res, reader, m_options.max_form_bytes, 8, parts)) return;

    struct Field {
        const char* name;
        std::size_t max_chars;
        bool multi_line;
        std::string value;
        bool seen = false;
    };
    Field fields[] = {{"name", 100, false, {}}, {"email", 254, false, {}}, {"subject", 200, false, {}},
                      {"message", 5000, true, {}}};
    for (const FormPart& part : parts) {
        Field* field = nullptr;
        for (Field& f : fields)
            if (part.name == f.name) field = &f;
        if (!field) return reply_error(res, 400, "unexpected form field \"" + part.name + "\"");
        if (field->seen) return reply_error(res, 400, "the form field \"" + part.name + "\" appears twice");
        if (!part.file_name.empty()) return reply_error(res, 400, "the form field \"" + part.name + "\" must be text");
        field->seen = true;
        field->value = part.data;
    }
    for (Field& f : fields) {
        if (!f.seen) return reply_error(res, 400, std::string("the form field \"") + f.name + "\" is missing");
        auto length = utf8_length(f.value);
        if (!length) return reply_error(res, 400, std::string("the field \"") + f.name + "\" is not UTF-8 text");
        if (f.value.find_first_not_of(" \t\r\n") == std::string::npos)
            return reply_error(res, 400, std::string("the field \"") + f.name + "\" is empty");
        if (*length > f.max_chars)
            return reply_error(res, 413, std::string("the field \"") + f.name + "\" is longer than " +
                                             std::to_string(f.max_chars) + " characters");
        if (has_control_characters(f.value, f.multi_line))
            return reply_error(res, 400, std::string("the field \"") + f.name + "\" holds control characters");
    }
    if (!looks_like_email(fields[1].value)) return reply_error(res, 400, "the e-mail address is malformed");

    Suggestion s{0, fields[0].value, fields[1].value, fields[2].value, fields[3].value, now_seconds()};
    auto id = m_records.add_suggestion(s);
    if (!id) {
        log_line("error: " + id.error());
        return reply_error(res, 503, "the server cannot store suggestions right now");
    }
    reply_json(res, 201, json{{"success", true}, {"id", *id}});
}

void ShareServer::updater(const httplib::Request&, httplib::Response& res)
{
    auto release = newest_release(m_releases_dir);
    if (!release) {
        log_line("error: " + release.error());
        return reply_error(res, 503, "the server cannot read its releases right now");
    }
    if (!*release) {
        res.status = 204;
        res.set_header("Cache-Control", "no-store");
        return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(update_manifest(**release, live().public_url) + "\n", "application/json");
}

void ShareServer::release_file(const httplib::Request& req, httplib::Response& res)
{
    std::string rest = req.matches[1];
    auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash + 1) != package_file_name)
        return reply_text(res, 404, "No such release file.");
    std::string version = rest.substr(0, slash);
    // Versions are checked as semantic versions, which refuses "..", "/" and the like.
    auto release = find_release(m_releases_dir, version);
    if (!release) {
        log_line("error: " + release.error());
        return reply_text(res, 503, "The server cannot read its releases right now.");
    }
    if (!*release) return reply_text(res, 404, "No such release.");
    auto bytes = read_whole_file((*release)->package_path);
    if (!bytes || !*bytes) return reply_text(res, 404, "No such release.");
    res.status = 200;
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_header("Content-Disposition", std::string("attachment; filename=\"") + package_file_name + "\"");
    res.set_content(std::move(**bytes), "application/octet-stream");
}

void ShareServer::register_user(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader)
{
    if (!origin_allowed(req)) return reply_account(res, 403, "Requests from this origin are not allowed.");
    std::string body;
    if (!read_body(req, res, reader, m_options.max_form_bytes, body, true)) return;
    auto credentials = read_credentials(req, res, body);
    if (!credentials) return;

    const auto now = AttemptLimiter::Clock::now();
    const std::string address_key = "address:" + limit_key(client_of(req));
    // New accounts are bounded per address and, against many addresses, in
    // total.
    auto wait = std::max({m_address_attempts.wait_for(address_key, now),
                          m_registrations_by_address.wait_for(address_key, now),
                          m_registrations.wait_for("all", now)});
    if (wait.count() > 0) {
        res.set_header("Retry-After", std::to_string(wait.count()));
        return reply_account(res, 429, "Too many attempts. Try again in " + retry_text(wait) + ".");
    }
    m_address_attempts.add(address_key, now);

    if (!valid_username(credentials->username))
        return reply_account(res, 400, "User names are 3 to 32 letters, digits, dots, hyphens or underscores.");
    if (credentials->password.size() < min_password_bytes)
        return reply_account(res, 400, "Passwords need at least 8 characters.");
    if (credentials->password.size() > max_password_bytes)
        return reply_account(res, 400, "Passwords may have at most 1024 bytes.");

    auto hash = hash_password(credentials->password);
    if (!hash) {
        log_line("error: " + hash.error());
        return reply_account(res, 503, "The server is busy. Try again later.");
    }
    auto added = m_records.add_user(credentials->username, *hash, now_seconds());
    if (!added) {
        log_line("error: " + added.error());
        return reply_account(res, 503, "The server cannot store accounts right now.");
    }
    if (*added == AddUser::name_taken) return reply_account(res, 409, "That user name is taken.");
    // Only accounts made count against the registration budgets.
    m_registrations_by_address.add(address_key, now);
    m_registrations.add("all", now);
    reply_json(res, 201, json{{"success", true}, {"username", credentials->username}});
}

void ShareServer::login(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
{
    if (!origin_allowed(req)) return reply_account(res, 403, "Requests from this origin are not allowed.");
    std::string body;
    if (!read_body(req, res, reader, m_options.max_form_bytes, body, true)) return;
    auto credentials = read_credentials(req, res, body);
    if (!credentials) return;

    const auto now = AttemptLimiter::Clock::now();
    const std::string address = client_of(req);
    // Failures count per user name and address together: a stranger's wrong
    // passwords never lock the owner out from where the owner is.
    std::string user_key = "user:" + credentials->username;
    for (char& c : user_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    user_key += " from " + limit_key(address);
    const std::string address_key = "address:" + limit_key(address);
    auto wait = std::max(m_user_failures.wait_for(user_key, now), m_address_attempts.wait_for(address_key, now));
    if (wait.count() > 0) {
        res.set_header("Retry-After", std::to_string(wait.count()));
        return reply_account(res, 429, "Too many login attempts. Try again in " + retry_text(wait) + ".");
    }
    m_address_attempts.add(address_key, now);

    const std::string wrong = "Wrong user name or password.";
    std::optional<UserRecord> user;
    if (valid_username(credentials->username) && credentials->password.size() <= max_password_bytes) {
        auto found = m_records.find_user(credentials->username);
        if (!found) {
            log_line("error: " + found.error());
            return reply_account(res, 503, "The server cannot read accounts right now.");
        }
        user = std::move(*found);
    }
    bool good = false;
    if (user) {
        good = verify_password(user->password_hash, credentials->password);
    } else {
        waste_a_verification(credentials->password.substr(0, max_password_bytes));
    }
    if (!good) {
        m_user_failures.add(user_key, now);
        return reply_account(res, 401, wrong);
    }
    m_user_failures.clear(user_key);

    const std::string token = random_hex(32);
    const std::int64_t at = now_seconds();
    if (auto status = m_records.add_session({secret_digest(token), user->id, at, at + session_seconds}); !status) {
        log_line("error: " + status.error());
        return reply_account(res, 503, "The server cannot store sessions right now.");
    }
    std::string cookie = std::string(session_cookie) + "=" + token + "; Path=/; Max-Age=" +
                         std::to_string(session_seconds) + "; HttpOnly; SameSite=Strict";
    if (live().public_url.rfind("https://", 0) == 0) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    reply_json(res, 200, json{{"success", true}, {"username", user->username}});
}

void ShareServer::logout(const httplib::Request& req, httplib::Response& res)
{
    if (req.method == "POST" && !origin_allowed(req))
        return reply_account(res, 403, "Requests from this origin are not allowed.");
    std::string token = session_token_from(req);
    if (token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos) {
        if (auto status = m_records.remove_session(secret_digest(token)); !status) {
            log_line("error: " + status.error());
            return reply_account(res, 503, "The server cannot change sessions right now.");
        }
    }
    res.set_header("Set-Cookie", std::string(session_cookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    reply_json(res, 200, json{{"success", true}});
}

void ShareServer::google(const httplib::Request&, httplib::Response& res)
{
    reply_page(res, 501,
               notice_page("Google sign-in is not available",
                           "Google sign-in is not configured on this server. Sign in with your Lumivista user name "
                           "and password instead."));
}

} // namespace share
