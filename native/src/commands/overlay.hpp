#pragma once
// Opening the overlay from a page, and closing it.

#include "../command_registry.hpp"

namespace lumivora::commands {

void append_overlay_commands(CommandTable& table);

} // namespace lumivora::commands
