#pragma once
// The two settings commands: read the stored preferences, replace them and
// make them take effect.

#include "../command_registry.hpp"

namespace lumivora::commands {

// Decodes `newSettings`: an object with the four original members and their
// JSON types, and the later ones where given; unknown members are dropped.
shell::Result<ArgValue> decode_user_settings(const nlohmann::json& value);

void append_settings_commands(CommandTable& table);

} // namespace lumivora::commands
