#pragma once
// Window commands for frameless pages: drag, minimize and close by label, and
// whether this is a development build.

#include "../command_registry.hpp"

namespace lumivora::commands {

void append_ui_commands(CommandTable& table);

} // namespace lumivora::commands
