#pragma once
// Announcing the installation to the backend service.

#include "../command_registry.hpp"
#include "shell/http.hpp"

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

void append_connection_commands(CommandTable& table);

} // namespace lumivora::commands
