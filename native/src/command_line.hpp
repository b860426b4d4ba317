#pragma once
// What the program was asked to do on its command line. Plain `lumivora`
// starts the tray program; the other actions are for key bindings and
// scripts, and ask the running instance over the session bus.

#include "shell/result.hpp"

#include <string>
#include <vector>

namespace lumivora {

enum class StartAction {
    run,          // no option: the tray program
    capture,      // the running instance opens its overlay (started first if need be)
    capture_edit, // the same, to draw on the selection before it is shared
    force_close,  // the running instance closes its overlay
    help,
    version,
};

// The session action that the running instance offers for a command-line
// action ("Capture", "ForceClose"), or nullptr for the others. Its option is
// shell::action_option of that name.
const char* session_action(StartAction action);

// The arguments after the program's name. One option at most: a second
// action on the same line would leave it unclear which one ran.
shell::Result<StartAction> parse_command_line(const std::vector<std::string>& arguments);

// The text --help prints.
std::string usage_text();

} // namespace lumivora
