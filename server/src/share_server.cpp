// The server's core: settings and their reloads, listening and serving,
// and retention.

#include "share_server.hpp"

#include "disk_room.hpp"
#include "front.hpp"
#include "http_helpers.hpp"
#include "maintenance.hpp"
#include "text.hpp"
#include "upload_admission.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace share {

namespace {

// The library parses and routes; connections come from the front, which
// hands over only those whose request has arrived.
class Engine : public httplib::Server {
public:
    // Gives the front a way into process_request, which the library keeps protected. Passing true
    // asks for the connection to close after this request, so the closed flag that comes back is
    // not needed.
    void serve(httplib::Stream& stream)
    {
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
};

// Converts the settings for the front. The constructor calls this once, so a later reload does not
// change these figures.
FrontLimits front_limits(const Options& o)
{
    FrontLimits limits;
    limits.head_deadline = std::chrono::seconds(o.request_timeout_seconds);
    limits.max_head_bytes = o.max_header_bytes;
    limits.max_header_lines = static_cast<std::size_t>(o.max_headers);
    limits.max_connections_per_address = static_cast<std::size_t>(o.max_connections_per_address);
    // The front gets one body limit for all paths, so it must admit the larger of the two;
    // body_limit_for gives the limit for a particular path.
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
    return set ? *set : AddressSet {};
}

UploadLimits upload_limits(const Options& o)
{
    return UploadLimits {o.uploads_per_minute,
                         UploadQuota {o.max_storage_bytes, o.daily_uploads, o.daily_upload_bytes}};
}

std::string origin_of_url(const std::string& url)
{
    auto scheme_end = url.find("://");
    // The search for the path starts after the scheme's own slashes: with "://" at index 5 it
    // starts at 8. Without a path, find returns npos and substr keeps the whole text.
    auto path = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    return url.substr(0, path);
}

} // namespace

// The initialisers read m_options because the options parameter has been moved from by then. In
// the body the order matters: publish sets limits on m_admission, so that must exist first, and
// the front's callbacks read live(), so settings are published before the front is made.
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
      m_disk(std::make_unique<DiskRoom>(blobs.local_folder(), records.local_folder())),
      m_http(std::make_unique<Engine>())
{
    auto log_error = [this](const std::string& line) { log_line(line); };
    // With shared limits, the attempt counts and upload admission go through the database; without
    // them, both are kept in this process.
    if (m_shared) {
        for (RateLimit* limit : {&m_user_failures, &m_address_attempts, &m_registrations_by_address, &m_registrations})
            limit->share(m_shared, log_error);
        m_admission = shared_database_admission(*m_shared, m_blobs, upload_limits(m_options), log_error);
    } else {
        m_admission = in_memory_admission(m_records, m_blobs, upload_limits(m_options));
    }
    // The public URL may still be empty here; bind publishes again once the port is known.
    publish(m_options, m_options.public_url);
    configure_engine();
    add_routes();
    m_front = std::make_unique<Front>(
        front_limits(m_options), [this](httplib::Stream& stream) { static_cast<Engine&>(*m_http).serve(stream); },
        [this](const std::string& address) { return live().proxies.contains(address); },
        [this](const std::string& line) {
            if (!live().options.quiet)
                log_line(line);
        });
}

// Makes a new set of settings current. Each Live stays in m_generations, so a reference taken from
// an earlier one remains valid while requests use it, at the cost of some memory per publish.
// After construction, callers hold m_reload_mutex, which keeps two publishes from interleaving
// their limits and the list.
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
    m_admission->set_limits(upload_limits(options));
    // The release store comes after every field is filled in, so a thread that loads the pointer
    // with acquire sees a finished Live. Moving the unique_ptr afterwards does not change the
    // address.
    m_live.store(next.get(), std::memory_order_release);
    m_generations.push_back(std::move(next));
}

// Applies the settings that reload_settings accepts and reports the outcome. Without a configured
// public URL, the origin is built from the host and port in m_options, where bind stored the real
// port.
Reload ShareServer::reload(const Options& next)
{
    std::lock_guard lock(m_reload_mutex);
    Reload outcome = reload_settings(live().options, next);
    if (!outcome.changed.empty()) {
        const Options& o = outcome.options;
        publish(o, o.public_url.empty() ? origin_of(m_options.host, m_options.port) : o.public_url);
        // Quotas are checked against the new figures from the next upload on.
        m_admission->recount();
    }
    // Retention runs again at once, also when nothing changed: a reload is
    // how an operator who confirmed the clock lets it go on now.
    {
        // The flag is set under the mutex the loop waits with, so the wake-up cannot fall between
        // its check and its sleep. If a pass is running, the flag makes the next wait return at
        // once.
        std::lock_guard retention_lock(m_retention_mutex);
        m_retention_recheck = true;
    }
    m_retention_wake.notify_all();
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

// Uses the start-up settings, not live(), in line with the payload limit that configure_engine
// gives the library once.
std::size_t ShareServer::body_limit_for(const std::string& path) const
{
    return path == "/upload" ? m_options.max_image_bytes + upload_overhead : m_options.max_form_bytes;
}

BodyLimits ShareServer::body_limits(std::size_t max_bytes) const
{
    return BodyLimits {max_bytes, std::chrono::seconds(m_options.read_timeout_seconds)};
}

std::string ShareServer::client_of(const httplib::Request& req) const
{
    return client_address(req.remote_addr, header_values(req, "Forwarded"), header_values(req, "X-Forwarded-For"),
                          live().proxies);
}

// A request without an Origin header is allowed. One that has the header must match the app's
// origin or the server's own public origin exactly.
bool ShareServer::origin_allowed(const httplib::Request& req) const
{
    if (!req.has_header("Origin"))
        return true;
    auto origin = single_header(req, "Origin");
    return origin && (*origin == live().options.app_origin || *origin == live().public_origin);
}

Result<int> ShareServer::bind()
{
    auto bound = m_front->bind(m_options.host, m_options.port);
    if (!bound) {
        if (m_options.port == 0)
            return fail("cannot listen on " + m_options.host + " (no free port)");
        return fail("cannot listen on " + origin_of(m_options.host, m_options.port).substr(7)
                    + " (in use, or not an address of this machine)");
    }
    const int port = *bound;
    // With port 0 the system picks a port. The real one replaces it here, because later reloads
    // build the public origin from it.
    m_options.port = port;
    std::lock_guard lock(m_reload_mutex);
    // This refers into the current Live while publish replaces it, which works because old
    // generations are kept.
    const Options& o = live().options;
    publish(o, o.public_url.empty() ? origin_of(m_options.host, port) : o.public_url);
    return port;
}

// Serves until the front ends, then stops and joins the retention thread. Destroying a std::thread
// that is still joinable would end the process.
bool ShareServer::run()
{
    // Always there: a reload may turn retention on.
    std::thread retention([this] { retention_loop(); });
    bool served = m_front->run();
    {
        std::lock_guard lock(m_retention_mutex);
        // Set here as well as in stop, because the front can also return without stop having been
        // called, for example on a failure, and the join would then wait forever.
        m_stopping = true;
    }
    m_retention_wake.notify_all();
    if (retention.joinable())
        retention.join();
    return served;
}

// Wakes the retention thread directly, so it need not wait for the front to finish. A pass already
// under way still completes before run returns.
void ShareServer::stop()
{
    m_front->stop();
    {
        std::lock_guard lock(m_retention_mutex);
        m_stopping = true;
    }
    m_retention_wake.notify_all();
}

// Deletes images older than the retention period; zero or fewer days turns this off.
Result<std::int64_t> ShareServer::apply_retention()
{
    if (live().options.retention_days <= 0)
        return std::int64_t {0};
    ImageFilter old;
    // For 30 days the cutoff lies 2,592,000 seconds back. The cast comes before the multiplication
    // because a 32-bit int would overflow from 24,856 days on.
    old.before = now_seconds() - static_cast<std::int64_t>(live().options.retention_days) * 24 * 3600;
    auto deleted = delete_images(m_records, m_blobs, old);
    // Recounts whatever the outcome, since a deletion that failed may already have removed some
    // images.
    m_admission->recount();
    return deleted;
}

// Decides whether deletion by age may run, since a clock set too far ahead would make fresh images
// look expired. It compares the current time with the marks of earlier passes and the records, and
// moves the mark forward only when there is no doubt.
bool ShareServer::clock_sound()
{
    const std::int64_t now = now_seconds();
    const std::string& folder = m_options.data_dir;
    // The time seen in memory is the fallback when there is no data folder or its marks cannot be
    // read.
    ClockMarks marks {m_clock_seen, 0};
    if (!folder.empty()) {
        // Read on every pass: the operator's confirm-clock writes it.
        auto stored = read_clock_marks(folder);
        if (stored)
            marks = *stored;
        else
            log_line("error: " + stored.error());
    }
    auto doubt = clock_doubt(m_records, now, marks);
    // If the check itself fails, nothing is deleted in this pass and the marks stay as they were.
    if (!doubt) {
        log_line("error: clock: " + doubt.error());
        return false;
    }
    if (!doubt->empty()) {
        m_clock_in_doubt = true;
        log_line("clock: nothing is deleted by age until the clock is confirmed: " + *doubt
                 + "; if the clock is right now, run `lumivora-server confirm-clock` and reload the server");
        return false;
    }
    // The flag remembers the doubt across passes, so this line is logged once when the doubt ends,
    // not on every pass.
    if (m_clock_in_doubt)
        log_line("clock: confirmed; images are deleted by age again");
    m_clock_in_doubt = false;
    // Only the seen time changes; the rest of the marks goes back as it was read. A failed write
    // is logged but does not hold up retention, as the time is also kept in memory.
    marks.seen = now;
    m_clock_seen = now;
    if (!folder.empty()) {
        if (auto status = write_clock_marks(folder, marks); !status)
            log_line("error: " + status.error());
    }
    return true;
}

// Runs a pass at once on start, then every hour or when reload asks. The mutex is released during
// the work, so that reload and stop can set their flags without waiting for a long deletion.
void ShareServer::retention_loop()
{
    std::unique_lock lock(m_retention_mutex);
    while (!m_stopping) {
        lock.unlock();
        const bool sound = clock_sound();
        // A doubtful clock counts as zero deletions, so nothing more is logged here; clock_sound
        // has already given the reason.
        auto deleted = sound ? apply_retention() : Result<std::int64_t>(std::int64_t {0});
        if (!deleted)
            log_line("error: retention: " + deleted.error());
        else if (*deleted > 0)
            log_line("retention: deleted " + std::to_string(*deleted) + " images");
        // The age cutoff for orphans depends on the clock too, so this also waits for a sound one.
        if (sound && m_shared && !m_blobs.kept_with_records()) {
            // Beside other servers, start-up cannot tell a crashed upload's
            // file from one still being written; an hour later it can.
            auto orphans = remove_orphan_files(m_records, m_blobs, now_seconds() - 3600);
            if (!orphans)
                log_line("error: " + orphans.error());
            else if (*orphans > 0)
                log_line("removed " + std::to_string(*orphans) + " image files without a record");
        }
        lock.lock();
        // The condition is tested before sleeping, so a flag set during the pass is not lost.
        m_retention_wake.wait_for(lock, std::chrono::hours(1), [this] { return m_stopping || m_retention_recheck; });
        // Cleared under the lock before the next pass begins; a reload during that pass sets it
        // again and brings on another.
        m_retention_recheck = false;
    }
}

} // namespace share
