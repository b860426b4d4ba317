#pragma once
// The two settings commands: read the stored preferences, replace them.

#include "../command_registry.hpp"

namespace lumivora::commands {

// Decodes `newSettings`: an object with the four members and their JSON
// types; other members are dropped.
shell::Result<ArgValue> decode_user_settings(const nlohmann::json& value);

void append_settings_commands(CommandTable& table);

} // namespace lumivora::commands
