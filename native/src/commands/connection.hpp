#pragma once
// Announcing the installation to the backend service.

#include "../command_registry.hpp"
#include "shell/http.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace lumivora::commands {

struct ConnectResponse {
    std::optional<std::string> token_id;
    std::optional<std::string> error;
};

// Strict reading of the service's answer: a member given twice, a member of
// the wrong type or anything after the JSON value is a parse error.
shell::Result<ConnectResponse> parse_connect_response(const std::string& body);

// A one-line rendering of a response (address, status, headers) for the log;
// cookie and authorization values are never shown.
std::string describe_response(const std::string& url, const shell::HttpResponse& response);

// The connect exchange: the token on success, the reason otherwise. The
// service address is the build's, unless a test names another.
shell::Result<std::string> connect_to_backend(const std::string& uuid, const std::string& backend_base = {});

// Whether this run has announced itself to the service. A server that was
// not up at start-up is connected to later: in the background with a
// growing pause between attempts, and before an upload. Kept as the app's
// managed state.
class BackendLink {
public:
    // The service address is the build's, unless a test names another.
    explicit BackendLink(std::string backend_base = {}) : m_backend_base(std::move(backend_base)) {}

    bool connected() const;
    const std::string& backend_base() const { return m_backend_base; }

    // Connects now (also when connected already: the server may have
    // forgotten this client). Success marks the link connected.
    shell::Result<std::string> connect(const shell::AppHandle& app);

    // After a failed connect: tries again after the current pause, which
    // doubles each time up to `longest_pause`, until one succeeds. One
    // attempt is pending at a time.
    void retry_later(const shell::AppHandle& app);

    static constexpr std::chrono::seconds first_pause {2};
    static constexpr std::chrono::seconds longest_pause {120};

private:
    std::string m_backend_base;
    mutable std::mutex m_mutex;
    bool m_connected = false;
    bool m_retry_pending = false;
    std::chrono::seconds m_pause = first_pause;
};

void append_connection_commands(CommandTable& table);

} // namespace lumivora::commands
