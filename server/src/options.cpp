/*
 * Turns the command line and an optional configuration file into an Invocation, and works out what
 * a re-read configuration changes in a running server. The table `flags` drives all of it:
 * parse_flags calls an entry's setter, config_arguments looks keys up in it, reload_settings uses
 * its stages and fields, and usage prints its help. parse_arguments joins the two sources: it
 * rewrites the file's lines as flags, puts them ahead of the command line's own and hands the
 * result to parse_flags, so both pass the same checks. Errors come back as text for the caller to
 * show.
 */
#include "options.hpp"

#include "client_address.hpp"
#include "ids.hpp"
#include "text.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace share {

namespace {

// Reads the whole of `text` as a number from `low` to `high`, both included. from_chars skips no
// blanks, takes no plus sign and reports overflow as an error, and it must stop exactly at the end
// of the text, so "12x", " 12", "+12" and an empty text are all refused.
template <typename T>
Result<T> number(const std::string& flag, const std::string& text, T low, T high)
{
    T value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || value < low || value > high)
        return fail(flag + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high)
                    + ", not \"" + text + "\"");
    return value;
}

// Only the verdict of inet_pton matters; the bytes it writes are dropped, and the buffer is sized
// for IPv6, the larger of the two. Host names fail here, so no name is ever looked up.
bool is_ip_literal(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// "127.0.0.1:47800", "[::1]:47800" or "127.0.0.1" (default port).
Status parse_listen(const std::string& text, Options& options)
{
    // Until a port is split off below, the whole text counts as the host. When none is found,
    // options.port keeps the value it had.
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos)
            return fail("--listen: unclosed [ in \"" + text + "\"");
        // Leaves out both brackets: in "[::1]:47800" the closing one is at 4, so the three
        // characters from 1 give "::1", and the port starts two places after the bracket, at 6.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return fail("--listen: expected :PORT after ] in \"" + text + "\"");
            port = text.substr(close + 2);
        }
    } else if (auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        // Exactly one colon means ADDRESS:PORT. A bare IPv6 address such as ::1 has more than one
        // and stays whole, without a port.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!is_ip_literal(host))
        return fail("--listen wants an IP address, such as 127.0.0.1:47800, not \"" + text + "\"");
    options.host = host;
    if (!port.empty()) {
        auto value = number<int>("--listen port", port, 0, 65535);
        if (!value)
            return fail(value.error());
        options.port = *value;
    }
    return {};
}

// "2026-12-01" as the UTC midnight that starts it.
Result<std::int64_t> parse_date(const std::string& flag, const std::string& text)
{
    std::tm tm {};
    int y = 0, m = 0, d = 0;
    // Filled only when something follows the day, which makes sscanf return 4 instead of 3. The
    // length test alone would let "2026-12-1x" through, as that has ten characters too.
    char extra = 0;
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3 || m < 1 || m > 12
        || d < 1 || d > 31)
        return fail(flag + " wants a date such as 2026-12-01, not \"" + text + "\"");
    // std::tm counts years from 1900 and months from 0, so 2026-12-01 is stored as 126, 11 and 1.
    // timegm reads the fields as UTC, where mktime would shift the result by the machine's time
    // zone.
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return static_cast<std::int64_t>(timegm(&tm));
}

// What a flag's value sets in the invocation, checked as it is read; a
// switch gets an empty value.
using Setter = Status (*)(const std::string& flag, const std::string& value, Invocation& invocation);

// A server setting's field, or an operator command's.
template <typename Class, typename T>
T& field_of(Invocation& invocation, T Class::*member)
{
    // The class comes from the member pointer itself, so the choice is made at compile time and
    // one set of setter templates serves both structures.
    if constexpr (std::is_same_v<Class, Options>)
        return invocation.options.*member;
    else
        return invocation.*member;
}

// Makes a setter for one numeric field. The field and its bounds are template arguments, so each
// use is a plain function that fits Setter. The value is checked as a long long and only then cast
// to the field's own type, so bounds written in the table must fit that type, or the cast would
// change an accepted value.
template <auto Member, long long Low, long long High>
Status whole_number(const std::string& flag, const std::string& value, Invocation& invocation)
{
    auto n = number<long long>(flag, value, Low, High);
    if (!n)
        return fail(n.error());
    auto& field = field_of(invocation, Member);
    field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
    return {};
}

// A switch can only be turned on: no form of the flag sets the field to false. That is why a false
// in the configuration file adds no argument at all.
template <auto Member>
Status turn_on(const std::string&, const std::string&, Invocation& invocation)
{
    field_of(invocation, Member) = true;
    return {};
}

// A folder: any name but an empty one.
template <auto Member>
Status folder(const std::string& flag, const std::string& value, Invocation& invocation)
{
    if (value.empty())
        return fail(flag + " may not be empty");
    field_of(invocation, Member) = value;
    return {};
}

Status set_listen(const std::string&, const std::string& value, Invocation& invocation)
{
    return parse_listen(value, invocation.options);
}

Status set_public_url(const std::string&, const std::string& value, Invocation& invocation)
{
    // The normalised form is what gets stored, so adding or dropping a final slash in the
    // configuration file does not count as a change on reload.
    auto url = normalise_public_url(value);
    if (!url)
        return fail(url.error());
    invocation.options.public_url = *url;
    return {};
}

Status set_database(const std::string&, const std::string& value, Invocation& invocation)
{
    // An empty `database` stands for SQLite. The error below does not repeat the value, since a
    // connection URI can hold a password.
    if (value == "sqlite")
        invocation.options.database.clear();
    else if (value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0)
        invocation.options.database = value;
    else
        return fail("--database wants sqlite or a postgresql:// URI");
    return {};
}

Status set_app_origin(const std::string&, const std::string& value, Invocation& invocation)
{
    // A blank or a comma would suggest a list, and this setting holds a single origin.
    if (value.empty() || value.find_first_of(" \t\r\n,") != std::string::npos)
        return fail("--app-origin wants one origin such as " + std::string(lumivora::common::app_origin));
    invocation.options.app_origin = value;
    return {};
}

// Repeatable: each value adds to the list.
Status add_trusted_proxy(const std::string&, const std::string& value, Invocation& invocation)
{
    // The parsed set is used only to check the value and is then dropped; what the options keep is
    // the text as it was given, which may itself name several proxies separated by commas.
    if (auto set = AddressSet::parse({value}); !set)
        return fail("--trusted-proxy: " + set.error());
    invocation.options.trusted_proxies.push_back(value);
    return {};
}

// A number of bytes, or a share of the disk such as 5%. Either form stands
// alone: the other part of the default no longer applies.
Status set_disk_reserve(const std::string& flag, const std::string& value, Invocation& invocation)
{
    constexpr long long max_bytes = 1LL << 60;
    // "5%" gives 0 bytes and 5 percent, "1000000" gives 1000000 bytes and 0 percent, and "0"
    // clears both. A lone "%" leaves no digits and is refused by number().
    const bool share = !value.empty() && value.back() == '%';
    const std::string digits = share ? value.substr(0, value.size() - 1) : value;
    auto n = number<long long>(flag, digits, 0, share ? 99 : max_bytes);
    // The error from number() would quote the digits without their percent sign and name only one
    // of the two ranges, so it is replaced by a message that covers both forms.
    if (!n)
        return fail(flag + " wants a number of bytes from 0 to " + std::to_string(max_bytes)
                    + " or a share of the disk from 0% to 99%, not " + in_quotes(value));
    invocation.options.disk_reserve_bytes = share ? 0 : *n;
    invocation.options.disk_reserve_percent = share ? static_cast<int>(*n) : 0;
    return {};
}

Status set_client(const std::string&, const std::string& value, Invocation& invocation)
{
    if (!is_client_uuid(value))
        return fail("--client wants a client identifier, not \"" + value + "\"");
    invocation.client = value;
    return {};
}

Status set_since(const std::string& flag, const std::string& value, Invocation& invocation)
{
    auto at = parse_date(flag, value);
    if (!at)
        return fail(at.error());
    invocation.since = *at;
    return {};
}

// Up to the end of the day named.
Status set_until(const std::string& flag, const std::string& value, Invocation& invocation)
{
    auto at = parse_date(flag, value);
    if (!at)
        return fail(at.error());
    // Stores the midnight that ends the day: --until 2026-12-01 becomes the start of 2026-12-02.
    // Days in this count always have 86400 seconds.
    invocation.before = *at + 24 * 3600;
    return {};
}

// When a running server takes over a setting's new value from a re-read
// configuration. What is set up at start waits for a restart; the rest
// changes at once. A reload names the keys stage by stage, in this order.
enum class Stage {
    // The numeric order of the stages carries meaning. reload_settings walks from `listening` to
    // `limits` and applies everything from `clients` on at once, so `none` must stay outside that
    // range, and a new stage must go on the right side of `clients`.
    none,        // not a serving setting
    listening,   // the socket
    storage,     // where records and images are kept
    threads,     // the thread pool
    connections, // deadlines and request-head bounds of the connection layer
    bodies,      // body sizes, by which the connection layer sizes its buffers
    clients,     // at once: who may ask, and the addresses that links and origins name
    limits,      // at once: rates, quotas, image checks, retention, the request log
};

// How a reload compares a setting's fields and takes them over.
struct Fields {
    // Both pointers stay null for entries with Stage::none. reload_settings compares the stage
    // before it calls either, so such an entry is never asked; an entry with any other stage must
    // fill them in.
    bool (*same)(const Options&, const Options&) = nullptr;
    void (*take)(Options&, const Options&) = nullptr;
};

// Neither lambda captures anything, so both convert to plain function pointers. The folds run over
// every member named: --listen covers host and port, so a difference in either counts as a change,
// and both are then taken over together.
template <auto... Members>
constexpr Fields fields()
{
    return {[](const Options& a, const Options& b) { return ((a.*Members == b.*Members) && ...); },
            [](Options& to, const Options& from) { ((to.*Members = from.*Members), ...); }};
}

// One row ties a flag to its parsing, its reload and its help. `fields` has to name every option
// that `set` writes; a field left out would keep its running value after a reload without being
// reported as changed.
struct Flag {
    std::string_view name;  // with its dashes; without them, the configuration file's key
    std::string_view value; // the value's name in --help; empty for a switch
    Setter set;             // none for --config, --help and --version, which are no settings
    Stage stage;
    Fields fields;
    // A view and not a copy, so the text has to outlive the table. app_origin_help is built at run
    // time and must therefore be defined above `flags`, since such objects in one source file are
    // initialised in the order of their definitions.
    std::string_view help; // its lines in --help; empty for the operator commands' flags, listed with them
};

// --help names the app's own origin as the default.
const std::string app_origin_help
    = "page origin allowed to read answers across origins (default " + std::string(lumivora::common::app_origin) + ")";

// What the configuration file holds and what a reload changes.
constexpr std::string_view config_help
    = "settings from FILE: \"key = value\" lines, each key a flag without its dashes\n"
      "(quiet = true for a flag without a value, # starts a comment); flags given\n"
      "here override the file's. SIGHUP reads it again: what a request's handling\n"
      "reads (public-url, app-origin, trusted-proxy, invite-only, the login, upload,\n"
      "quota, disk-reserve, image-check, retention and registration limits, quiet)\n"
      "changes at once; listen, data-dir, threads, the time-outs, max-header-bytes,\n"
      "max-headers, max-connections-per-address, min-body-rate, max-image-bytes and\n"
      "max-form-bytes wait for a restart; a file with a mistake leaves the running\n"
      "settings as they are";

// Every flag, in the order --help lists them.
const Flag flags[] = {
    {"--listen", "ADDRESS:PORT", set_listen, Stage::listening, fields<&Options::host, &Options::port>(),
     "where to listen (default 127.0.0.1:47800; port 0 picks a free one)"},
    {"--public-url", "URL", set_public_url, Stage::clients, fields<&Options::public_url>(),
     "base address that links are built on (default http://ADDRESS:PORT)"},
    {"--data-dir", "DIR", folder<&Options::data_dir>, Stage::storage, fields<&Options::data_dir>(),
     "records, images and releases (default $XDG_DATA_HOME/lumivora-server)"},
    {"--database", "DB", set_database, Stage::storage, fields<&Options::database>(),
     "sqlite (the default: a file in the data folder) or a PostgreSQL connection URI,\n"
     "postgresql://USER@HOST/NAME, which several servers may share"},
    {"--images-dir", "DIR", folder<&Options::images_dir>, Stage::storage, fields<&Options::images_dir>(),
     "image files (default DATA-DIR/images); with PostgreSQL, images are kept in the\n"
     "database unless this names a folder that every server shares"},
    {"--app-origin", "ORIGIN", set_app_origin, Stage::clients, fields<&Options::app_origin>(), app_origin_help},
    {"--max-image-bytes", "N", whole_number<&Options::max_image_bytes, 1024, 1LL << 31>, Stage::bodies,
     fields<&Options::max_image_bytes>(), "largest accepted PNG (default 26214400)"},
    {"--max-form-bytes", "N", whole_number<&Options::max_form_bytes, 1024, 1 << 24>, Stage::bodies,
     fields<&Options::max_form_bytes>(), "largest suggestion or account request body (default 65536)"},
    {"--read-timeout", "S", whole_number<&Options::read_timeout_seconds, 1, 3600>, Stage::connections,
     fields<&Options::read_timeout_seconds>(), "seconds a client may stay silent while sending (default 10)"},
    {"--write-timeout", "S", whole_number<&Options::write_timeout_seconds, 1, 3600>, Stage::connections,
     fields<&Options::write_timeout_seconds>(), "seconds a client may stay silent while receiving (default 30)"},
    {"--threads", "N", whole_number<&Options::threads, 1, 1024>, Stage::threads, fields<&Options::threads>(),
     "connections served at once (default 32)"},
    {"--login-attempts", "N", whole_number<&Options::login_attempts, 1, 1000000>, Stage::limits,
     fields<&Options::login_attempts>(), "failed logins per user name within the window (default 5)"},
    {"--login-window", "S", whole_number<&Options::login_window_seconds, 1, 7 * 24 * 3600>, Stage::limits,
     fields<&Options::login_window_seconds>(), "length of that window in seconds (default 900)"},
    {"--request-timeout", "S", whole_number<&Options::request_timeout_seconds, 1, 3600>, Stage::connections,
     fields<&Options::request_timeout_seconds>(),
     "seconds from connecting to the end of the request head (default 10)"},
    {"--max-header-bytes", "N", whole_number<&Options::max_header_bytes, 1024, 1 << 20>, Stage::connections,
     fields<&Options::max_header_bytes>(), "largest request head (default 16384)"},
    {"--max-headers", "N", whole_number<&Options::max_headers, 4, 10000>, Stage::connections,
     fields<&Options::max_headers>(), "most header lines in a request (default 100)"},
    {"--max-connections-per-address", "N", whole_number<&Options::max_connections_per_address, 1, 100000>,
     Stage::connections, fields<&Options::max_connections_per_address>(),
     "connections one client address may hold open (default 16)"},
    {"--min-body-rate", "N", whole_number<&Options::min_body_rate, 0, 1LL << 30>, Stage::connections,
     fields<&Options::min_body_rate>(),
     "bytes per second a body must average after a grace of one read time-out (default 8192)"},
    {"--trusted-proxy", "LIST", add_trusted_proxy, Stage::clients, fields<&Options::trusted_proxies>(),
     "proxy addresses or networks (comma-separated, repeatable) whose Forwarded or\n"
     "X-Forwarded-For header names the client address; without it the headers are ignored"},
    {"--invite-only", "", turn_on<&Options::invite_only>, Stage::clients, fields<&Options::invite_only>(),
     "connect only for identifiers allowed with the allow command"},
    {"--uploads-per-minute", "N", whole_number<&Options::uploads_per_minute, 1, 1000000>, Stage::limits,
     fields<&Options::uploads_per_minute>(),
     "uploads per client identifier, ten times that per client address (default 120)"},
    {"--daily-uploads", "N", whole_number<&Options::daily_uploads, 1, 100000000>, Stage::limits,
     fields<&Options::daily_uploads>(), "uploads per client identifier in 24 hours (default 500)"},
    {"--daily-upload-bytes", "N", whole_number<&Options::daily_upload_bytes, 1, 1LL << 50>, Stage::limits,
     fields<&Options::daily_upload_bytes>(), "bytes per client identifier in 24 hours (default 1073741824)"},
    {"--max-storage-bytes", "N", whole_number<&Options::max_storage_bytes, 1, 1LL << 60>, Stage::limits,
     fields<&Options::max_storage_bytes>(), "all stored images together (default 10737418240)"},
    {"--disk-reserve", "SIZE", set_disk_reserve, Stage::limits,
     fields<&Options::disk_reserve_bytes, &Options::disk_reserve_percent>(),
     "free space that uploads leave on the disks of the images and the records:\n"
     "N bytes, or P% of the disk (default: the larger of 67108864 and 2%; 0 keeps none)"},
    {"--max-png-side", "N", whole_number<&Options::max_png_side, 1, 1 << 20>, Stage::limits,
     fields<&Options::max_png_side>(), "widest and tallest accepted image in pixels (default 16384)"},
    {"--max-decoded-bytes", "N", whole_number<&Options::max_decoded_bytes, 1, 1LL << 40>, Stage::limits,
     fields<&Options::max_decoded_bytes>(), "largest accepted image once decoded (default 268435456)"},
    {"--retention-days", "N", whole_number<&Options::retention_days, 0, 100000>, Stage::limits,
     fields<&Options::retention_days>(), "delete images older than N days, checked hourly (default 0: keep)"},
    {"--registrations-per-address", "N", whole_number<&Options::registrations_per_address, 1, 1000000>, Stage::limits,
     fields<&Options::registrations_per_address>(), "new accounts per client address per hour (default 5)"},
    {"--registrations-per-hour", "N", whole_number<&Options::registrations_per_hour, 1, 100000000>, Stage::limits,
     fields<&Options::registrations_per_hour>(), "new accounts from everyone per hour (default 100)"},
    {"--quiet", "", turn_on<&Options::quiet>, Stage::limits, fields<&Options::quiet>(), "no request log"},
    {"--config", "FILE", nullptr, Stage::none, {}, config_help},
    {"--version", "", nullptr, Stage::none, {}, "print the version and exit"},
    {"--help", "", nullptr, Stage::none, {}, "this text"},
    // The operator commands' flags.
    {"--client", "ID", set_client, Stage::none, {}, ""},
    {"--since", "DATE", set_since, Stage::none, {}, ""},
    {"--until", "DATE", set_until, Stage::none, {}, ""},
    {"--older-than-days", "N", whole_number<&Invocation::older_than_days, 0, 100000>, Stage::none, {}, ""},
};

// Expects the name with its dashes and returns null when the table has none such. --config, --help
// and --version are found too but have no setter, so a caller that wants to call `set` must test
// that pointer as well.
const Flag* find_flag(std::string_view name)
{
    for (const Flag& f : flags)
        if (f.name == name)
            return &f;
    return nullptr;
}

// "  --listen ADDRESS:PORT": what --help shows ahead of the description.
std::string usage_left(const Flag& f)
{
    std::string left = "  " + std::string(f.name);
    if (!f.value.empty())
        left += " " + std::string(f.value);
    return left;
}

struct CommandName {
    const char* name;
    Command command;
    // Either 0 or 1. parse_arguments adds it to find where the flags begin, but parse_flags reads
    // an identifier only when it is exactly 1, so a command with more operands would need new code
    // there.
    int operands; // identifiers that follow the name
};

// parse_flags takes the identifier of a command listed here as a client's, with delete-upload as
// the one exception; a new command on another kind of identifier needs its own case there.
constexpr CommandName commands[] = {{"list-suggestions", Command::list_suggestions, 0},
                                    {"list-uploads", Command::list_uploads, 0},
                                    {"delete-upload", Command::delete_upload, 1},
                                    {"delete-client-uploads", Command::delete_client_uploads, 1},
                                    {"usage", Command::usage, 0},
                                    {"allow", Command::allow, 1},
                                    {"prune", Command::prune, 0},
                                    {"confirm-clock", Command::confirm_clock, 0}};

} // namespace

const char* server_version()
{
    return LUMIVORA_SERVER_VERSION;
}

std::string default_data_dir()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute path counts; a relative or empty value falls through to HOME.
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/lumivora-server";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/share/lumivora-server";
    // With neither variable usable the folder is relative, so it depends on the directory the
    // server is started in.
    return "lumivora-server-data";
}

std::string origin_of(const std::string& host, int port)
{
    // A colon in the host is taken as the mark of an IPv6 address, which needs brackets in a URL
    // to keep its colons apart from the one before the port: "::1" becomes "[::1]".
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Accepts an http or https address with a host and an optional path, and returns it without
// slashes at the end, so that a path can be appended with a single one. The scheme is compared as
// written, in lower case.
Result<std::string> normalise_public_url(const std::string& url)
{
    std::string rest;
    if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else
        return fail("--public-url must start with http:// or https://: \"" + url + "\"");
    // This also protects the loop that strips slashes at the end: with something other than a
    // slash right after the scheme, it must stop before it reaches the "//" there.
    if (rest.empty() || rest.front() == '/')
        return fail("--public-url has no host: \"" + url + "\"");
    // A path may follow the host, but nothing that would begin a query or a fragment. Bytes from
    // 0x7f up are refused as well, so a host name with other letters has to be given in its ASCII
    // form.
    for (char c : rest) {
        if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>'
            || c == '\\' || static_cast<unsigned char>(c) >= 0x7f)
            return fail("--public-url may not hold a query, a fragment, blanks or quotes: \"" + url + "\"");
    }
    std::string result = url;
    // A path of /share// ends as /share, and a lone slash after the host goes as well.
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

namespace {

// Works through the arguments from left to right on a default Invocation: an optional command,
// then flags, each applied by its setter. A later value of the same flag replaces an earlier one,
// except where the setter adds to a list. The first mistake ends the work and the half-filled
// invocation is dropped. config_arguments also calls this with one setting at a time, purely as a
// check.
Result<Invocation> parse_flags(const std::vector<std::string>& args)
{
    Invocation invocation;
    // Index of the first flag: 0 without a command, 1 after a command alone, 2 after a command and
    // its identifier.
    std::size_t i = 0;
    for (const CommandName& c : commands) {
        if (args.empty() || args[0] != c.name)
            continue;
        invocation.command = c.command;
        i = 1;
        if (c.operands == 1) {
            // A flag in this place is not taken for the identifier, so "allow --quiet" reports
            // that the identifier is missing and not that "--quiet" is a bad one.
            if (args.size() < 2 || args[1].rfind("--", 0) == 0)
                return fail(std::string(c.name) + " needs an identifier");
            const std::string& operand = args[1];
            if (c.command == Command::delete_upload) {
                if (!is_random_id(operand))
                    return fail("delete-upload wants an image identifier (32 hex digits)");
                invocation.image_id = operand;
            } else {
                if (!is_client_uuid(operand))
                    return fail(std::string(c.name) + " wants a client identifier");
                invocation.client = operand;
            }
            i = 2;
        }
    }
    for (; i < args.size(); ++i) {
        std::string flag = args[i];
        std::string value;
        bool inline_value = false;
        // Splits at the first "=" only, so the value may hold more of them, as a connection URI
        // with parameters does. Arguments that do not start with two dashes are left whole.
        if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            inline_value = true;
        }
        // Ends the parsing at once, so mistakes after --help go unreported, while one before it
        // has already been returned as an error.
        if (flag == "--help" || flag == "-h") {
            invocation.command = Command::help;
            return invocation;
        }
        if (flag == "--version") {
            if (inline_value)
                return fail("--version takes no value");
            invocation.command = Command::version;
            return invocation;
        }
        // --config never gets here: parse_arguments reads it.
        const Flag* f = find_flag(flag);
        if (!f || !f->set)
            return fail("unknown option \"" + flag + "\" (see --help)");
        // An empty value name is what marks a switch. A flag that takes a value must therefore
        // name it in the table even if --help does not list the flag.
        if (f->value.empty()) {
            if (inline_value)
                return fail(flag + " takes no value");
        } else if (!inline_value) {
            if (i + 1 >= args.size())
                return fail(flag + " needs a value");
            // The next argument is taken whatever it looks like, so a value may begin with dashes.
            // Moving `i` on keeps the loop from reading it again as a flag.
            value = args[++i];
        }
        if (auto status = f->set(flag, value, invocation); !status)
            return fail(status.error());
    }
    // Tested after the loop, as the flag may stand anywhere behind the command. Zero means "not
    // given", and since the flag's own range admits 0, an explicit --older-than-days 0 is refused
    // here too.
    if (invocation.command == Command::prune && invocation.older_than_days == 0)
        return fail("prune needs --older-than-days N");
    return invocation;
}

// Blanks around a setting, a carriage return from a file written on Windows included.
std::string trimmed(const std::string& text)
{
    return trim(text, " \t\r");
}

// The name of a command-line flag without its value: "--threads" of "--threads=4".
std::string flag_name(const std::string& arg)
{
    // Without an "=" find returns npos, and substr gives back the whole argument.
    return arg.substr(0, arg.find('='));
}

} // namespace

// Rewrites the file's text as the arguments a command line would hold: "threads = 4" becomes
// "--threads" and "4", "quiet = yes" becomes "--quiet" alone. parse_arguments depends on this
// shape, with flag and value as separate items, when it merges the two. `origin` only serves to
// name the file in errors, as in "origin:3: ".
Result<std::vector<std::string>> config_arguments(const std::string& text, const std::string& origin)
{
    std::vector<std::string> args;
    std::size_t line_number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // The last line needs no newline: with npos the rest of the text is the line, and `at`
        // moves to the end, which stops the loop.
        auto newline = text.find('\n', at);
        std::string line = text.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
        at = newline == std::string::npos ? text.size() : newline + 1;
        ++line_number;
        const std::string where = origin + ":" + std::to_string(line_number) + ": ";
        line = trimmed(line);
        // A "#" counts only as the first character of a line that is not blank; further along it
        // belongs to the value. Skipped lines are still numbered, so later errors point to the
        // right place.
        if (line.empty() || line.front() == '#')
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            return fail(where + "expected key = value, not " + in_quotes(line));
        const std::string key = trimmed(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        // One pair of quotes is taken off after the trimming, so blanks inside the quotes survive.
        // What they enclose is used as it stands, without escapes. The size test keeps a single
        // quote character from being taken for a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const std::string flag = "--" + key;

        // --config, --help and --version are no settings, so no keys either.
        const Flag* f = find_flag(flag);
        if (!f || !f->set)
            return fail(where + "unknown key " + in_quotes(key));
        // Stays empty for a switch set to false, as leaving the flag out is the only way to say
        // so. The check below then gets an empty list, which passes, and nothing is added to the
        // result.
        std::vector<std::string> entry;
        if (!f->value.empty()) {
            entry = {flag, value};
        } else if (value == "true" || value == "yes" || value == "1") {
            entry = {flag};
        } else if (value != "false" && value != "no" && value != "0") {
            return fail(where + escaped(key) + " wants true or false, not " + in_quotes(value));
        }
        // Checked on its own, so that a bad value is reported at its line.
        if (auto checked = parse_flags(entry); !checked)
            return fail(where + checked.error());
        // Repeated keys stay in the file's order, so for most settings the last one wins in
        // parse_flags, while several trusted-proxy lines add up.
        args.insert(args.end(), entry.begin(), entry.end());
    }
    return args;
}

// Returns the content of a regular file of at most `max_bytes`. Each way out after a successful
// open closes the descriptor first, and a new return has to do the same.
Result<std::string> read_config_file(const std::string& path, std::size_t max_bytes)
{
    // Opened without waiting: a FIFO without a writer, or a device, would
    // otherwise block the start (or a reload) for as long as nobody writes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail("--config: cannot read " + path);
    // Asks the open descriptor and not the path, so the answer is about the very file that is read
    // below, even if the name is pointed at another one in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return fail("--config: cannot read " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("--config: " + path + " is not a regular file (a FIFO, device or folder is not read)");
    }
    const std::string too_large = "--config: " + path + " is larger than " + std::to_string(max_bytes) + " bytes";
    // An early refusal from the reported size, before a buffer is set up. The test on `got` after
    // the loop is the one that decides.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return fail(too_large);
    }
    // The size may change while it is read (a file still being written):
    // at most one byte more than the bound is read, to tell.
    std::string text(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A signal that arrives before any byte was read ends the call with EINTR; that is no
        // failure of the file, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return fail("--config: cannot read " + path);
        }
        if (n == 0)
            break;
        // read may deliver less than it was asked for, so the loop goes on until the file ends or
        // the buffer is full.
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // With a bound of 100 the buffer has 101 places: 100 bytes read is a file that just fits, 101
    // means that it is too large.
    if (got > max_bytes)
        return fail(too_large);
    text.resize(got);
    return text;
}

// Takes --config and its value out of the arguments before parse_flags sees them, since that
// function would refuse the flag as unknown. It is then given one of three lists: the arguments as
// they came when there is no --config, the same without --config when help or the version is asked
// for, or the list merged with the file's settings.
Result<Invocation> parse_arguments(const std::vector<std::string>& args)
{
    // A command and its identifier come first; flags follow.
    std::size_t head = 0;
    // The min keeps `head` inside the arguments when the identifier is missing: for "allow" alone,
    // 1 + 1 is cut to 1, and parse_flags later reports what is missing.
    for (const CommandName& c : commands)
        if (!args.empty() && args[0] == c.name)
            head = std::min<std::size_t>(args.size(), 1 + c.operands);

    std::string config_path;
    bool has_config = false;
    std::vector<std::string> flags;
    for (std::size_t i = head; i < args.size(); ++i) {
        if (args[i] == "--config" || args[i].rfind("--config=", 0) == 0) {
            if (has_config)
                return fail("--config may be given once");
            has_config = true;
            if (args[i] == "--config") {
                if (i + 1 >= args.size())
                    return fail("--config needs a value");
                config_path = args[++i];
            } else {
                // 9 is the length of "--config=".
                config_path = args[i].substr(9);
            }
            // Covers both spellings: "--config=" with nothing behind it, and an empty argument
            // after --config.
            if (config_path.empty())
                return fail("--config needs a file name");
            continue;
        }
        flags.push_back(args[i]);
    }
    std::vector<std::string> without_config(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head));
    without_config.insert(without_config.end(), flags.begin(), flags.end());
    if (!has_config)
        return parse_flags(args);
    // Asking for help or the version needs no readable settings.
    for (const std::string& arg : flags)
        if (arg == "--help" || arg == "-h" || arg == "--version")
            return parse_flags(without_config);

    auto text = read_config_file(config_path);
    if (!text)
        return fail(text.error());
    auto from_file = config_arguments(*text, config_path);
    if (!from_file)
        return fail(from_file.error());

    // The file's settings go first, so that the command line overrides them;
    // a key given on the command line drops all of the file's values for it,
    // so a repeatable flag such as --trusted-proxy replaces the file's list
    // instead of adding to it.
    std::set<std::string> given;
    // Names without values, so "--threads=4" and "--threads" followed by "4" both displace the
    // file's setting.
    for (const std::string& arg : flags)
        if (arg.rfind("--", 0) == 0)
            given.insert(flag_name(arg));
    // The command and its identifier must stay in front, where parse_flags looks for them. With
    // "threads = 4" and "quiet = true" in the file, the command line "usage --threads 8" becomes
    // "usage --quiet --threads 8".
    std::vector<std::string> combined(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head));
    for (std::size_t i = 0; i < from_file->size(); ++i) {
        const std::string& flag = (*from_file)[i];
        // find_flag cannot return null here: config_arguments let only known keys through, and the
        // walk goes from flag to flag without landing on a value.
        const bool is_switch = find_flag(flag)->value.empty();
        if (!given.count(flag)) {
            combined.push_back(flag);
            if (!is_switch)
                combined.push_back((*from_file)[i + 1]);
        }
        // The value is stepped over whether it was copied or not; otherwise the next turn would
        // look it up as a flag.
        if (!is_switch)
            ++i;
    }
    combined.insert(combined.end(), flags.begin(), flags.end());
    auto invocation = parse_flags(combined);
    if (invocation) {
        invocation->config_path = config_path;
        // Means that the file led to no arguments, which is also so when it holds only comments,
        // or only switches set to false.
        invocation->config_file_empty = from_file->empty();
    }
    return invocation;
}

// Starts from a copy of the running options and takes over only what may change at once. A setting
// that waits for a restart keeps its running value in reload.options and is merely listed, so
// those options always describe what the server can apply now.
Reload reload_settings(const Options& running, const Options& next)
{
    Reload reload {running, {}, {}};
    // One pass over the table for each stage puts the keys in stage order, and in table order
    // within a stage. If login-attempts and trusted-proxy both change, trusted-proxy is named
    // first, although it comes later in the table.
    for (int stage = static_cast<int>(Stage::listening); stage <= static_cast<int>(Stage::limits); ++stage) {
        for (const Flag& f : flags) {
            if (static_cast<int>(f.stage) != stage || f.fields.same(running, next))
                continue;
            // Drops the two dashes, which gives the key as the configuration file spells it.
            const std::string key(f.name.substr(2));
            if (f.stage >= Stage::clients) {
                f.fields.take(reload.options, next);
                reload.changed.push_back(key);
            } else {
                reload.need_restart.push_back(key);
            }
        }
    }
    return reload;
}

// Puts a fixed head before one row for each flag that has a help text. The list of flags follows
// the table by itself, but the commands in the head are written out by hand and have to be kept in
// step with `commands`.
std::string usage()
{
    std::string text = R"(lumivora-server: the share, update and account server of Lumivista.

Usage:
  lumivora-server [options]                    serve
  lumivora-server list-suggestions [options]   print the stored suggestions, one JSON object a line
  lumivora-server list-uploads [--client ID] [--since DATE] [--until DATE] [options]
                                               print stored images, one JSON object a line, oldest first
  lumivora-server usage [--client ID] [--since DATE] [--until DATE] [options]
                                               print the count and bytes of stored images, per client
  lumivora-server delete-upload IMAGE-ID [options]        delete one image and its file
  lumivora-server delete-client-uploads CLIENT-ID [options]  delete every image of a client
  lumivora-server allow CLIENT-ID [options]    let this identifier connect (with --invite-only)
  lumivora-server prune --older-than-days N [options]     delete images older than N days
  lumivora-server confirm-clock [options]      the clock is right: delete by age again after a jump
  (DATE is YYYY-MM-DD in UTC; --until includes that day)

Options:
)";
    struct Row {
        std::string left;
        std::string_view help;
    };
    std::vector<Row> rows;
    for (const Flag& f : flags)
        if (!f.help.empty())
            rows.push_back({usage_left(f), f.help});
    // Descriptions start in one column; a run of flags too long for it
    // shares the column two places after the longest of them.
    constexpr std::size_t column = 26;
    // Each turn prints the rows from `i` up to `end`: a single row when its left part fits the
    // column, or else the whole run of long neighbours. The rows for --registrations-per-address
    // and --registrations-per-hour are 31 and 28 characters wide on the left, so both descriptions
    // start at 33.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t at = column;
        std::size_t end = i + 1;
        if (rows[i].left.size() + 2 > column) {
            while (end < rows.size() && rows[end].left.size() + 2 > column)
                ++end;
            for (std::size_t k = i; k < end; ++k)
                at = std::max(at, rows[k].left.size() + 2);
        }
        for (; i < end; ++i) {
            // `at` is at least two more than the width of the left part in either case, so this
            // unsigned subtraction cannot wrap around.
            text += rows[i].left + std::string(at - rows[i].left.size(), ' ');
            // Continuation lines start in the common column.
            std::string_view help = rows[i].help;
            for (auto newline = help.find('\n'); newline != std::string_view::npos; newline = help.find('\n')) {
                text += std::string(help.substr(0, newline + 1)) + std::string(column, ' ');
                // Cuts off the line just printed, so that the next search finds the following
                // newline; what remains after the last one is added below the loop.
                help.remove_prefix(newline + 1);
            }
            text += std::string(help) + "\n";
        }
    }
    return text;
}

} // namespace share
