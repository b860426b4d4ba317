#pragma once
// Command-line settings of the server. Every setting has a safe default:
// loopback only, bounded bodies, short time-outs.

#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace share {

struct Options {
    std::string host = "127.0.0.1";
    int port = 47800;            // 0: any free port, printed at start
    std::string public_url;      // empty: http://<host>:<port> once bound
    std::string data_dir;        // empty: $XDG_DATA_HOME/lumivora-server
    std::string app_origin = "lumivora://localhost";
    std::size_t max_image_bytes = 25u * 1024 * 1024;
    std::size_t max_form_bytes = 64u * 1024;
    int read_timeout_seconds = 10;
    int write_timeout_seconds = 30;
    int threads = 32;
    int login_attempts = 5;       // failures per user name, and ten times that per address, per window
    int login_window_seconds = 900;
    bool quiet = false;           // no request log lines
};

enum class Command { serve, help, list_suggestions };

struct Invocation {
    Command command = Command::serve;
    Options options;
};

// Parses argv (without the program name). Unknown flags and bad values fail
// with a text that names the flag.
Result<Invocation> parse_arguments(const std::vector<std::string>& args);

// Text of --help.
std::string usage();

// $XDG_DATA_HOME/lumivora-server, else $HOME/.local/share/lumivora-server.
std::string default_data_dir();

// "http://host:port", with brackets around an IPv6 host.
std::string origin_of(const std::string& host, int port);

// Checks and normalises a public base address: http or https, a host, no
// query or fragment, no trailing slash.
Result<std::string> normalise_public_url(const std::string& url);

} // namespace share
