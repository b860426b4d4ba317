#include "options.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace share {

namespace {

template <typename T>
Result<T> number(const std::string& flag, const std::string& text, T low, T high)
{
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        return fail(flag + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                    ", not \"" + text + "\"");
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
        if (close == std::string::npos) return fail("--listen: unclosed [ in \"" + text + "\"");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return fail("--listen: expected :PORT after ] in \"" + text + "\"");
            port = text.substr(close + 2);
        }
    } else if (auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!is_ip_literal(host)) return fail("--listen wants an IP address, such as 127.0.0.1:47800, not \"" + text + "\"");
    options.host = host;
    if (!port.empty()) {
        auto value = number<int>("--listen port", port, 0, 65535);
        if (!value) return fail(value.error());
        options.port = *value;
    }
    return {};
}

} // namespace

std::string default_data_dir()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/lumivora-server";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/lumivora-server";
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
    if (rest.empty() || rest.front() == '/') return fail("--public-url has no host: \"" + url + "\"");
    for (char c : rest) {
        if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' ||
            c == '\\' || static_cast<unsigned char>(c) >= 0x7f)
            return fail("--public-url may not hold a query, a fragment, blanks or quotes: \"" + url + "\"");
    }
    std::string result = url;
    while (!result.empty() && result.back() == '/') result.pop_back();
    return result;
}

Result<Invocation> parse_arguments(const std::vector<std::string>& args)
{
    Invocation invocation;
    Options& o = invocation.options;
    std::size_t i = 0;
    if (!args.empty() && args[0] == "list-suggestions") {
        invocation.command = Command::list_suggestions;
        i = 1;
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
        if (flag == "--quiet") {
            if (inline_value) return fail("--quiet takes no value");
            o.quiet = true;
            continue;
        }
        static const char* const with_value[] = {"--listen", "--public-url", "--data-dir", "--app-origin",
                                                 "--max-image-bytes", "--max-form-bytes", "--read-timeout",
                                                 "--write-timeout", "--threads", "--login-attempts",
                                                 "--login-window"};
        bool known = false;
        for (const char* name : with_value) known = known || flag == name;
        if (!known) return fail("unknown option \"" + flag + "\" (see --help)");
        if (!inline_value) {
            if (i + 1 >= args.size()) return fail(flag + " needs a value");
            value = args[++i];
        }

        Status status;
        if (flag == "--listen") {
            status = parse_listen(value, o);
        } else if (flag == "--public-url") {
            auto url = normalise_public_url(value);
            if (url) o.public_url = *url; else status = fail(url.error());
        } else if (flag == "--data-dir") {
            if (value.empty()) status = fail("--data-dir may not be empty");
            o.data_dir = value;
        } else if (flag == "--app-origin") {
            if (value.empty() || value.find_first_of(" \t\r\n,") != std::string::npos)
                status = fail("--app-origin wants one origin such as lumivora://localhost");
            o.app_origin = value;
        } else {
            struct Bound { const char* name; long long low; long long high; };
            static const Bound bounds[] = {
                {"--max-image-bytes", 1024, 1LL << 31}, {"--max-form-bytes", 1024, 1 << 24},
                {"--read-timeout", 1, 3600}, {"--write-timeout", 1, 3600}, {"--threads", 1, 1024},
                {"--login-attempts", 1, 1000000}, {"--login-window", 1, 7 * 24 * 3600}};
            for (const Bound& b : bounds) {
                if (flag != b.name) continue;
                auto n = number<long long>(flag, value, b.low, b.high);
                if (!n) { status = fail(n.error()); break; }
                if (flag == "--max-image-bytes") o.max_image_bytes = static_cast<std::size_t>(*n);
                else if (flag == "--max-form-bytes") o.max_form_bytes = static_cast<std::size_t>(*n);
                else if (flag == "--read-timeout") o.read_timeout_seconds = static_cast<int>(*n);
                else if (flag == "--write-timeout") o.write_timeout_seconds = static_cast<int>(*n);
                else if (flag == "--threads") o.threads = static_cast<int>(*n);
                else if (flag == "--login-attempts") o.login_attempts = static_cast<int>(*n);
                else o.login_window_seconds = static_cast<int>(*n);
            }
        }
        if (!status) return fail(status.error());
    }
    return invocation;
}

std::string usage()
{
    return R"(lumivora-server: the share, update and account server of Lumivista.

Usage:
  lumivora-server [options]                    serve
  lumivora-server list-suggestions [options]   print the stored suggestions, one JSON object a line

Options:
  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:47800; port 0 picks a free one)
  --public-url URL        base address that links are built on (default http://ADDRESS:PORT)
  --data-dir DIR          records, images and releases (default $XDG_DATA_HOME/lumivora-server)
  --app-origin ORIGIN     page origin allowed to read answers across origins (default lumivora://localhost)
  --max-image-bytes N     largest accepted PNG (default 26214400)
  --max-form-bytes N      largest suggestion or account request body (default 65536)
  --read-timeout S        seconds a client may stay silent while sending (default 10)
  --write-timeout S       seconds a client may stay silent while receiving (default 30)
  --threads N             connections served at once (default 32)
  --login-attempts N      failed logins per user name within the window (default 5)
  --login-window S        length of that window in seconds (default 900)
  --quiet                 no request log
  --help                  this text
)";
}

} // namespace share
