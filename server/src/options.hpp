#pragma once
// Command-line settings of the server. Every setting has a safe default:
// loopback only, bounded bodies, short time-outs.

#include "lumivora/protocol.hpp"
#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace share {

struct Options {
    std::string host = "127.0.0.1";
    int port = 47800;       // 0: any free port, printed at start
    std::string public_url; // empty: http://<host>:<port> once bound
    std::string data_dir;   // empty: $XDG_DATA_HOME/lumivora-server
    std::string database;   // empty: SQLite in the data folder; else a postgresql:// URI
    std::string images_dir; // empty: images in the data folder, or in the PostgreSQL database
    std::string app_origin = std::string(lumivora::common::app_origin);
    std::size_t max_image_bytes = 25u * 1024 * 1024;
    std::size_t max_form_bytes = 64u * 1024;
    int read_timeout_seconds = 10;
    int write_timeout_seconds = 30;
    int threads = 32;
    int login_attempts = 5; // failures per user name and address, and ten times that per address, per window
    int login_window_seconds = 900;
    bool quiet = false; // no request log lines

    // Requests.
    int request_timeout_seconds = 10; // accept to end of the request head
    std::size_t max_header_bytes = 16 * 1024;
    int max_headers = 100;
    int max_connections_per_address = 16;
    std::size_t min_body_rate = 8 * 1024;     // bytes per second, after a grace of one read time-out
    std::vector<std::string> trusted_proxies; // addresses or networks whose forwarding headers count

    // Uploads.
    bool invite_only = false;     // connect only for identifiers the operator allowed
    int uploads_per_minute = 120; // per client identifier; ten times that per address
    int daily_uploads = 500;      // per client identifier, in the last 24 hours
    std::int64_t daily_upload_bytes = 1LL << 30;
    std::int64_t max_storage_bytes = 10LL << 30; // all images together
    // Free space that uploads leave on the file systems of the images and the
    // records: the larger of these bytes and this share of the file system
    // (both 0: none). 64 MiB hold what deletes, connects and the operator's
    // commands write (a few pages of the database's log each) many times
    // over, with the server's own log; 2% grows with large disks that other
    // programs share, and stays below the 5% that ext4 keeps for root.
    std::int64_t disk_reserve_bytes = 64LL << 20;
    int disk_reserve_percent = 2;
    std::uint32_t max_png_side = 16384;
    std::uint64_t max_decoded_bytes = 256ull << 20;
    int retention_days = 0; // 0: images are kept until deleted

    // Accounts.
    int registrations_per_address = 5; // per hour
    int registrations_per_hour = 100;  // from everyone together
};

enum class Command {
    serve,
    help,
    version,
    list_suggestions,
    list_uploads,
    delete_upload,
    delete_client_uploads,
    usage,
    allow,
    prune,
    confirm_clock
};

struct Invocation {
    Command command = Command::serve;
    Options options;
    // For the operator commands.
    std::string client;      // --client, or the identifier of allow / delete-client-uploads
    std::string image_id;    // delete-upload
    std::int64_t since = 0;  // --since DATE (UTC), seconds since the epoch
    std::int64_t before = 0; // --until DATE: up to the end of that day
    int older_than_days = 0; // prune
    // With --config: the file, and whether it held no setting at all (empty,
    // or comments only).
    std::string config_path;
    bool config_file_empty = false;
};

// The largest configuration file read; a longer one is refused.
inline constexpr std::size_t max_config_bytes = 1024 * 1024;

// The text of a configuration file: only a regular file, and at most
// `max_bytes`, so that neither a FIFO, a device nor an endless file can hold
// up the start or a reload.
Result<std::string> read_config_file(const std::string& path, std::size_t max_bytes = max_config_bytes);

// Parses argv (without the program name). Unknown flags and bad values fail
// with a text that names the flag. With --config FILE the file's settings
// come first and the command line's override them.
Result<Invocation> parse_arguments(const std::vector<std::string>& args);

// The flags that a configuration file stands for, in its order: one
// "key = value" a line, the key a flag's name without the dashes, switches
// set with true or false, blank lines and lines starting with # skipped.
// `origin` names the file in errors, with the line.
Result<std::vector<std::string>> config_arguments(const std::string& text, const std::string& origin);

// What a re-read configuration (SIGHUP) changes in a running server. The
// settings that only steer a request's handling (limits, quotas, the public
// address, trusted proxies, the request log) are taken over; those that
// shape the listening socket, the connection layer or the storage keep
// their running value until the next start.
struct Reload {
    Options options;                       // the running settings with the reloadable ones taken over
    std::vector<std::string> changed;      // keys (flag names without dashes) taken over with a new value
    std::vector<std::string> need_restart; // keys whose new value waits for a restart
};
Reload reload_settings(const Options& running, const Options& next);

// Text of --help.
std::string usage();

// The release this binary was built as, such as "1.8.9".
const char* server_version();

// $XDG_DATA_HOME/lumivora-server, else $HOME/.local/share/lumivora-server.
std::string default_data_dir();

// "http://host:port", with brackets around an IPv6 host.
std::string origin_of(const std::string& host, int port);

// Checks and normalises a public base address: http or https, a host, no
// query or fragment, no trailing slash.
Result<std::string> normalise_public_url(const std::string& url);

} // namespace share
