#include "options.hpp"

#include "client_address.hpp"
#include "ids.hpp"
#include "text.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace share {

namespace {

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

bool is_ip_literal(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// "127.0.0.1:47800", "[::1]:47800" or "127.0.0.1" (default port).
Status parse_listen(const std::string& text, Options& options)
{
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos)
            return fail("--listen: unclosed [ in \"" + text + "\"");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return fail("--listen: expected :PORT after ] in \"" + text + "\"");
            port = text.substr(close + 2);
        }
    } else if (auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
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
    char extra = 0;
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3 || m < 1 || m > 12
        || d < 1 || d > 31)
        return fail(flag + " wants a date such as 2026-12-01, not \"" + text + "\"");
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return static_cast<std::int64_t>(timegm(&tm));
}

// Flags that take a value, each also a key of the configuration file.
constexpr const char* valued_flags[] = {"--listen",
                                        "--public-url",
                                        "--data-dir",
                                        "--database",
                                        "--images-dir",
                                        "--app-origin",
                                        "--max-image-bytes",
                                        "--max-form-bytes",
                                        "--read-timeout",
                                        "--write-timeout",
                                        "--threads",
                                        "--login-attempts",
                                        "--login-window",
                                        "--request-timeout",
                                        "--max-header-bytes",
                                        "--max-headers",
                                        "--max-connections-per-address",
                                        "--min-body-rate",
                                        "--trusted-proxy",
                                        "--uploads-per-minute",
                                        "--daily-uploads",
                                        "--daily-upload-bytes",
                                        "--max-storage-bytes",
                                        "--max-png-side",
                                        "--max-decoded-bytes",
                                        "--retention-days",
                                        "--registrations-per-address",
                                        "--registrations-per-hour",
                                        "--client",
                                        "--since",
                                        "--until",
                                        "--older-than-days"};

// Flags that take none; in the configuration file they are keys set to true
// or false.
constexpr const char* switch_flags[] = {"--quiet", "--invite-only"};

struct CommandName {
    const char* name;
    Command command;
    int operands; // identifiers that follow the name
};

constexpr CommandName commands[] = {{"list-suggestions", Command::list_suggestions, 0},
                                    {"list-uploads", Command::list_uploads, 0},
                                    {"delete-upload", Command::delete_upload, 1},
                                    {"delete-client-uploads", Command::delete_client_uploads, 1},
                                    {"usage", Command::usage, 0},
                                    {"allow", Command::allow, 1},
                                    {"prune", Command::prune, 0}};

} // namespace

const char* server_version()
{
    return LUMIVORA_SERVER_VERSION;
}

std::string default_data_dir()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/lumivora-server";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/share/lumivora-server";
    return "lumivora-server-data";
}

std::string origin_of(const std::string& host, int port)
{
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<std::string> normalise_public_url(const std::string& url)
{
    std::string rest;
    if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else
        return fail("--public-url must start with http:// or https://: \"" + url + "\"");
    if (rest.empty() || rest.front() == '/')
        return fail("--public-url has no host: \"" + url + "\"");
    for (char c : rest) {
        if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>'
            || c == '\\' || static_cast<unsigned char>(c) >= 0x7f)
            return fail("--public-url may not hold a query, a fragment, blanks or quotes: \"" + url + "\"");
    }
    std::string result = url;
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

namespace {

Result<Invocation> parse_flags(const std::vector<std::string>& args)
{
    Invocation invocation;
    Options& o = invocation.options;
    std::size_t i = 0;
    for (const CommandName& c : commands) {
        if (args.empty() || args[0] != c.name)
            continue;
        invocation.command = c.command;
        i = 1;
        if (c.operands == 1) {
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
        if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            inline_value = true;
        }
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
        if (flag == "--quiet" || flag == "--invite-only") {
            if (inline_value)
                return fail(flag + " takes no value");
            (flag == "--quiet" ? o.quiet : o.invite_only) = true;
            continue;
        }
        bool known = false;
        for (const char* name : valued_flags)
            known = known || flag == name;
        if (!known)
            return fail("unknown option \"" + flag + "\" (see --help)");
        if (!inline_value) {
            if (i + 1 >= args.size())
                return fail(flag + " needs a value");
            value = args[++i];
        }

        Status status;
        if (flag == "--listen") {
            status = parse_listen(value, o);
        } else if (flag == "--public-url") {
            auto url = normalise_public_url(value);
            if (url)
                o.public_url = *url;
            else
                status = fail(url.error());
        } else if (flag == "--data-dir") {
            if (value.empty())
                status = fail("--data-dir may not be empty");
            o.data_dir = value;
        } else if (flag == "--database") {
            if (value == "sqlite")
                o.database.clear();
            else if (value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0)
                o.database = value;
            else
                status = fail("--database wants sqlite or a postgresql:// URI");
        } else if (flag == "--images-dir") {
            if (value.empty())
                status = fail("--images-dir may not be empty");
            o.images_dir = value;
        } else if (flag == "--app-origin") {
            if (value.empty() || value.find_first_of(" \t\r\n,") != std::string::npos)
                status = fail("--app-origin wants one origin such as " + std::string(lumivora::common::app_origin));
            o.app_origin = value;
        } else if (flag == "--trusted-proxy") {
            auto set = AddressSet::parse({value});
            if (set)
                o.trusted_proxies.push_back(value);
            else
                status = fail("--trusted-proxy: " + set.error());
        } else if (flag == "--client") {
            if (!is_client_uuid(value))
                status = fail("--client wants a client identifier, not \"" + value + "\"");
            invocation.client = value;
        } else if (flag == "--since" || flag == "--until") {
            auto at = parse_date(flag, value);
            if (!at)
                status = fail(at.error());
            else if (flag == "--since")
                invocation.since = *at;
            else
                invocation.before = *at + 24 * 3600;
        } else {
            struct Bound {
                const char* name;
                long long low;
                long long high;
            };
            static const Bound bounds[] = {{"--max-image-bytes", 1024, 1LL << 31},
                                           {"--max-form-bytes", 1024, 1 << 24},
                                           {"--read-timeout", 1, 3600},
                                           {"--write-timeout", 1, 3600},
                                           {"--threads", 1, 1024},
                                           {"--login-attempts", 1, 1000000},
                                           {"--login-window", 1, 7 * 24 * 3600},
                                           {"--request-timeout", 1, 3600},
                                           {"--max-header-bytes", 1024, 1 << 20},
                                           {"--max-headers", 4, 10000},
                                           {"--max-connections-per-address", 1, 100000},
                                           {"--min-body-rate", 0, 1LL << 30},
                                           {"--uploads-per-minute", 1, 1000000},
                                           {"--daily-uploads", 1, 100000000},
                                           {"--daily-upload-bytes", 1, 1LL << 50},
                                           {"--max-storage-bytes", 1, 1LL << 60},
                                           {"--max-png-side", 1, 1 << 20},
                                           {"--max-decoded-bytes", 1, 1LL << 40},
                                           {"--retention-days", 0, 100000},
                                           {"--registrations-per-address", 1, 1000000},
                                           {"--registrations-per-hour", 1, 100000000},
                                           {"--older-than-days", 0, 100000}};
            for (const Bound& b : bounds) {
                if (flag != b.name)
                    continue;
                auto n = number<long long>(flag, value, b.low, b.high);
                if (!n) {
                    status = fail(n.error());
                    break;
                }
                if (flag == "--max-image-bytes")
                    o.max_image_bytes = static_cast<std::size_t>(*n);
                else if (flag == "--max-form-bytes")
                    o.max_form_bytes = static_cast<std::size_t>(*n);
                else if (flag == "--read-timeout")
                    o.read_timeout_seconds = static_cast<int>(*n);
                else if (flag == "--write-timeout")
                    o.write_timeout_seconds = static_cast<int>(*n);
                else if (flag == "--threads")
                    o.threads = static_cast<int>(*n);
                else if (flag == "--login-attempts")
                    o.login_attempts = static_cast<int>(*n);
                else if (flag == "--login-window")
                    o.login_window_seconds = static_cast<int>(*n);
                else if (flag == "--request-timeout")
                    o.request_timeout_seconds = static_cast<int>(*n);
                else if (flag == "--max-header-bytes")
                    o.max_header_bytes = static_cast<std::size_t>(*n);
                else if (flag == "--max-headers")
                    o.max_headers = static_cast<int>(*n);
                else if (flag == "--max-connections-per-address")
                    o.max_connections_per_address = static_cast<int>(*n);
                else if (flag == "--min-body-rate")
                    o.min_body_rate = static_cast<std::size_t>(*n);
                else if (flag == "--uploads-per-minute")
                    o.uploads_per_minute = static_cast<int>(*n);
                else if (flag == "--daily-uploads")
                    o.daily_uploads = static_cast<int>(*n);
                else if (flag == "--daily-upload-bytes")
                    o.daily_upload_bytes = *n;
                else if (flag == "--max-storage-bytes")
                    o.max_storage_bytes = *n;
                else if (flag == "--max-png-side")
                    o.max_png_side = static_cast<std::uint32_t>(*n);
                else if (flag == "--max-decoded-bytes")
                    o.max_decoded_bytes = static_cast<std::uint64_t>(*n);
                else if (flag == "--retention-days")
                    o.retention_days = static_cast<int>(*n);
                else if (flag == "--registrations-per-address")
                    o.registrations_per_address = static_cast<int>(*n);
                else if (flag == "--registrations-per-hour")
                    o.registrations_per_hour = static_cast<int>(*n);
                else
                    invocation.older_than_days = static_cast<int>(*n);
            }
        }
        if (!status)
            return fail(status.error());
    }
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
    return arg.substr(0, arg.find('='));
}

} // namespace

Result<std::vector<std::string>> config_arguments(const std::string& text, const std::string& origin)
{
    std::vector<std::string> args;
    std::size_t line_number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto newline = text.find('\n', at);
        std::string line = text.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
        at = newline == std::string::npos ? text.size() : newline + 1;
        ++line_number;
        const std::string where = origin + ":" + std::to_string(line_number) + ": ";
        line = trimmed(line);
        if (line.empty() || line.front() == '#')
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            return fail(where + "expected key = value, not \"" + line + "\"");
        const std::string key = trimmed(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const std::string flag = "--" + key;

        bool is_switch = false;
        for (const char* name : switch_flags)
            is_switch = is_switch || flag == name;
        bool is_valued = false;
        for (const char* name : valued_flags)
            is_valued = is_valued || flag == name;
        std::vector<std::string> entry;
        if (is_switch) {
            if (value == "true" || value == "yes" || value == "1")
                entry = {flag};
            else if (value != "false" && value != "no" && value != "0")
                return fail(where + key + " wants true or false, not \"" + value + "\"");
        } else if (is_valued) {
            entry = {flag, value};
        } else {
            return fail(where + "unknown key \"" + key + "\"");
        }
        // Checked on its own, so that a bad value is reported at its line.
        if (auto checked = parse_flags(entry); !checked)
            return fail(where + checked.error());
        args.insert(args.end(), entry.begin(), entry.end());
    }
    return args;
}

Result<Invocation> parse_arguments(const std::vector<std::string>& args)
{
    // A command and its identifier come first; flags follow.
    std::size_t head = 0;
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
                config_path = args[i].substr(9);
            }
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

    std::ifstream in(config_path, std::ios::binary);
    if (!in)
        return fail("--config: cannot read " + config_path);
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        return fail("--config: cannot read " + config_path);
    auto from_file = config_arguments(text.str(), config_path);
    if (!from_file)
        return fail(from_file.error());

    // The file's settings go first, so that the command line overrides them;
    // a key given on the command line drops all of the file's values for it,
    // so a repeatable flag such as --trusted-proxy replaces the file's list
    // instead of adding to it.
    std::set<std::string> given;
    for (const std::string& arg : flags)
        if (arg.rfind("--", 0) == 0)
            given.insert(flag_name(arg));
    std::vector<std::string> combined(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head));
    for (std::size_t i = 0; i < from_file->size(); ++i) {
        const std::string& flag = (*from_file)[i];
        bool is_switch = false;
        for (const char* name : switch_flags)
            is_switch = is_switch || flag == name;
        if (!given.count(flag)) {
            combined.push_back(flag);
            if (!is_switch)
                combined.push_back((*from_file)[i + 1]);
        }
        if (!is_switch)
            ++i;
    }
    combined.insert(combined.end(), flags.begin(), flags.end());
    return parse_flags(combined);
}

namespace {

struct Setting {
    const char* key;
    bool reloadable;
    bool (*same)(const Options&, const Options&);
    void (*take)(Options&, const Options&);
};

template <auto Member>
constexpr Setting setting(const char* key, bool reloadable)
{
    return {key, reloadable, [](const Options& a, const Options& b) { return a.*Member == b.*Member; },
            [](Options& to, const Options& from) { to.*Member = from.*Member; }};
}

// Every serving setting. The socket, the thread pool, the connection layer
// (which sizes its buffers and deadlines by the body limits and time-outs)
// and the storage are set up once at start.
constexpr Setting settings[] = {
    setting<&Options::host>("listen", false),
    setting<&Options::port>("listen", false),
    setting<&Options::data_dir>("data-dir", false),
    setting<&Options::database>("database", false),
    setting<&Options::images_dir>("images-dir", false),
    setting<&Options::threads>("threads", false),
    setting<&Options::read_timeout_seconds>("read-timeout", false),
    setting<&Options::write_timeout_seconds>("write-timeout", false),
    setting<&Options::request_timeout_seconds>("request-timeout", false),
    setting<&Options::max_header_bytes>("max-header-bytes", false),
    setting<&Options::max_headers>("max-headers", false),
    setting<&Options::max_connections_per_address>("max-connections-per-address", false),
    setting<&Options::min_body_rate>("min-body-rate", false),
    setting<&Options::max_image_bytes>("max-image-bytes", false),
    setting<&Options::max_form_bytes>("max-form-bytes", false),
    setting<&Options::public_url>("public-url", true),
    setting<&Options::app_origin>("app-origin", true),
    setting<&Options::trusted_proxies>("trusted-proxy", true),
    setting<&Options::invite_only>("invite-only", true),
    setting<&Options::login_attempts>("login-attempts", true),
    setting<&Options::login_window_seconds>("login-window", true),
    setting<&Options::uploads_per_minute>("uploads-per-minute", true),
    setting<&Options::daily_uploads>("daily-uploads", true),
    setting<&Options::daily_upload_bytes>("daily-upload-bytes", true),
    setting<&Options::max_storage_bytes>("max-storage-bytes", true),
    setting<&Options::max_png_side>("max-png-side", true),
    setting<&Options::max_decoded_bytes>("max-decoded-bytes", true),
    setting<&Options::retention_days>("retention-days", true),
    setting<&Options::registrations_per_address>("registrations-per-address", true),
    setting<&Options::registrations_per_hour>("registrations-per-hour", true),
    setting<&Options::quiet>("quiet", true),
};

void add_once(std::vector<std::string>& keys, const char* key)
{
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        keys.push_back(key);
}

} // namespace

Reload reload_settings(const Options& running, const Options& next)
{
    Reload reload {running, {}, {}};
    for (const Setting& s : settings) {
        if (s.same(running, next))
            continue;
        if (s.reloadable) {
            s.take(reload.options, next);
            add_once(reload.changed, s.key);
        } else {
            add_once(reload.need_restart, s.key);
        }
    }
    return reload;
}

std::string usage()
{
    return std::string(R"(lumivora-server: the share, update and account server of Lumivista.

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
  (DATE is YYYY-MM-DD in UTC; --until includes that day)

Options:
  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:47800; port 0 picks a free one)
  --public-url URL        base address that links are built on (default http://ADDRESS:PORT)
  --data-dir DIR          records, images and releases (default $XDG_DATA_HOME/lumivora-server)
  --database DB           sqlite (the default: a file in the data folder) or a PostgreSQL connection URI,
                          postgresql://USER@HOST/NAME, which several servers may share
  --images-dir DIR        image files (default DATA-DIR/images); with PostgreSQL, images are kept in the
                          database unless this names a folder that every server shares
  --app-origin ORIGIN     page origin allowed to read answers across origins (default )")
           + std::string(lumivora::common::app_origin) + R"()
  --max-image-bytes N     largest accepted PNG (default 26214400)
  --max-form-bytes N      largest suggestion or account request body (default 65536)
  --read-timeout S        seconds a client may stay silent while sending (default 10)
  --write-timeout S       seconds a client may stay silent while receiving (default 30)
  --threads N             connections served at once (default 32)
  --login-attempts N      failed logins per user name within the window (default 5)
  --login-window S        length of that window in seconds (default 900)
  --request-timeout S     seconds from connecting to the end of the request head (default 10)
  --max-header-bytes N    largest request head (default 16384)
  --max-headers N         most header lines in a request (default 100)
  --max-connections-per-address N  connections one client address may hold open (default 16)
  --min-body-rate N       bytes per second a body must average after a grace of one read time-out (default 8192)
  --trusted-proxy LIST    proxy addresses or networks (comma-separated, repeatable) whose Forwarded or
                          X-Forwarded-For header names the client address; without it the headers are ignored
  --invite-only           connect only for identifiers allowed with the allow command
  --uploads-per-minute N  uploads per client identifier, ten times that per client address (default 30)
  --daily-uploads N       uploads per client identifier in 24 hours (default 500)
  --daily-upload-bytes N  bytes per client identifier in 24 hours (default 1073741824)
  --max-storage-bytes N   all stored images together (default 10737418240)
  --max-png-side N        widest and tallest accepted image in pixels (default 16384)
  --max-decoded-bytes N   largest accepted image once decoded (default 268435456)
  --retention-days N      delete images older than N days, checked hourly (default 0: keep)
  --registrations-per-address N  new accounts per client address per hour (default 5)
  --registrations-per-hour N     new accounts from everyone per hour (default 100)
  --quiet                 no request log
  --config FILE           settings from FILE: "key = value" lines, each key a flag without its dashes
                          (quiet = true for a flag without a value, # starts a comment); flags given
                          here override the file's. SIGHUP reads it again: what a request's handling
                          reads (public-url, app-origin, trusted-proxy, invite-only, the login, upload,
                          quota, image-check, retention and registration limits, quiet) changes at once;
                          listen, data-dir, threads, the time-outs, max-header-bytes, max-headers,
                          max-connections-per-address, min-body-rate, max-image-bytes and max-form-bytes
                          wait for a restart; a file with a mistake leaves the running settings as they are
  --version               print the version and exit
  --help                  this text
)";
}

} // namespace share
