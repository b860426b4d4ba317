#pragma once

#include "shell/app.hpp"

#include <string>

namespace lumivora {

// Ends the program after a refused operation that it cannot go on without:
// the operation's fixed text, then the shell's error, on standard error.
[[noreturn]] void fatal(const shell::AppHandle& app, const std::string& what, const std::string& error);

} // namespace lumivora
