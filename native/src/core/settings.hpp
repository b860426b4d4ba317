#pragma once
// The user's preferences: four values kept in one small JSON file under the
// per-user configuration folder. Nothing is cached; every read goes to disk.

#include "shell/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace lumivora::core {

struct UserSettings {
    bool show_toast = true;
    bool upload_enabled = true;
    std::string screenshot_format = "png";
    std::string global_hotkey = "Ctrl+Shift+P";

    bool operator==(const UserSettings&) const = default;
};

// <config folder>/Lumivora/settings.json, resolved on every call; "./Lumivora"
// stands in when no configuration folder is known.
std::filesystem::path settings_path();

// The written form: two-space pretty print, members in field order, no line
// break after the closing brace.
std::string serialize_user_settings(const UserSettings& settings);

// The accepted form of a whole file: one object holding the four members with
// their JSON types, each once; other members are ignored. A byte-order mark
// or anything but white space after the object is an error.
shell::Result<UserSettings> parse_user_settings(std::string_view text);

// The same member rules for an already parsed value (a command argument).
shell::Result<UserSettings> user_settings_from_json(const nlohmann::json& value);

// The record as a JSON object.
nlohmann::json user_settings_to_json(const UserSettings& settings);

// Never fails: a missing, unreadable or malformed file is replaced by the
// defaults, which are returned.
UserSettings load_user_settings();

// Replaces the file as a whole (the folder must exist). Readers see either
// the old or the new content, never a partial one.
shell::Status save_user_settings(const UserSettings& settings);

} // namespace lumivora::core
