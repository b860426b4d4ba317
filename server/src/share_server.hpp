#pragma once
// The HTTP face of the server: the backend (connect, upload, suggestions),
// the image links, the update manifest and the account endpoints, on one
// cpp-httplib server. This class holds what they share (settings, limits,
// quotas, the log); each area's handlers live in a file of their own.

#include "client_address.hpp"
#include "options.hpp"
#include "rate_limiter.hpp"
#include "store.hpp"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace share {

class Front;
class DiskRoom;
struct BodyLimits;
class UploadAdmission;
struct UploadDecision;

class ShareServer {
public:
    ShareServer(Options options, RecordStore& records, BlobStore& blobs, std::string releases_dir, std::ostream& log);
    ~ShareServer();
    ShareServer(const ShareServer&) = delete;
    ShareServer& operator=(const ShareServer&) = delete;

    // Binds the listening socket; returns the port (useful with port 0).
    Result<int> bind();
    // The base address that links are built on (known after bind()).
    const std::string& public_url() const { return live().public_url; }
    // Takes over the settings of `next` that can change while serving;
    // says which changed and which wait for a restart.
    Reload reload(const Options& next);
    void log_line(const std::string& line);
    // Serves until stop(); in-flight requests finish before it returns.
    bool run();
    void stop();

    // Deletes images older than the retention period; returns how many.
    Result<std::int64_t> apply_retention();

private:
    // The library's settings and the hooks every request passes, then the
    // table of endpoints (routes.cpp).
    void configure_engine();
    void add_routes();
    void home(const httplib::Request& req, httplib::Response& res);
    void health(const httplib::Request& req, httplib::Response& res);

    // What the app sends, and the links it hands out (backend_routes.cpp).
    void connect(const httplib::Request& req, httplib::Response& res);
    void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void show_image(const httplib::Request& req, httplib::Response& res);
    void delete_image(const httplib::Request& req, httplib::Response& res);
    void submit_contact(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    // The update manifest and the packages it names (update_routes.cpp).
    void updater(const httplib::Request& req, httplib::Response& res);
    void release_file(const httplib::Request& req, httplib::Response& res);
    // Accounts and sessions (account_routes.cpp).
    void register_user(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void login(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void logout(const httplib::Request& req, httplib::Response& res);
    void google(const httplib::Request& req, httplib::Response& res);

    // A body of at most `max_bytes`, read at the pace the settings ask for.
    BodyLimits body_limits(std::size_t max_bytes) const;
    bool origin_allowed(const httplib::Request& req) const;
    std::size_t body_limit_for(const std::string& path) const;
    // The client's address: the peer's, or the one a trusted proxy names.
    std::string client_of(const httplib::Request& req) const;
    // The answer to an upload that admission refused.
    void refuse_upload(httplib::Response& res, const UploadDecision& decision);
    void retention_loop();
    // Whether the clock may be trusted to delete by age now: checked against
    // the records and the time last seen, logged when it may not.
    bool clock_sound();

    // The settings that a reload can change, with what follows from them.
    // Requests read the newest; earlier ones are kept until the server
    // ends, so that a request that began under them reads valid memory
    // (reloads are rare and each is a few hundred bytes).
    struct Live {
        Options options;
        std::string public_url;
        std::string public_origin;
        AddressSet proxies;
    };
    const Live& live() const { return *m_live.load(std::memory_order_acquire); }
    // Makes these settings the ones requests read; under m_reload_mutex
    // (or in the constructor).
    void publish(const Options& options, const std::string& public_url);

    Options m_options; // as started: the settings that need a restart
    RecordStore& m_records;
    SharedLimits* m_shared; // none: this server alone holds the records
    BlobStore& m_blobs;
    std::string m_releases_dir;
    std::ostream& m_log;
    std::mutex m_log_mutex;
    std::mutex m_reload_mutex;
    std::atomic<const Live*> m_live {nullptr};
    std::vector<std::unique_ptr<Live>> m_generations;
    RateLimit m_user_failures; // per user name and address together
    RateLimit m_address_attempts;
    RateLimit m_registrations_by_address;
    RateLimit m_registrations; // from everyone
    // Upload rates, quotas and the storage cap: counted here, or, beside
    // other servers, in the shared database.
    std::unique_ptr<UploadAdmission> m_admission;
    // The free space that uploads leave on the disks of the images and records.
    std::unique_ptr<DiskRoom> m_disk;
    std::mutex m_retention_mutex;
    std::condition_variable m_retention_wake;
    bool m_stopping = false;
    bool m_retention_recheck = false;
    // Used by the retention thread alone.
    std::int64_t m_clock_seen = 0; // when the data folder keeps no marks
    bool m_clock_in_doubt = false;
    std::unique_ptr<httplib::Server> m_http;
    std::unique_ptr<Front> m_front;
};

} // namespace share
