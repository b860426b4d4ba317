#pragma once
// The user's preferences, kept in one small JSON file under the per-user
// configuration folder. Nothing is cached; every read goes to disk. The first
// four members are the file's original ones and keep their names and
// meaning; the others sit beside them and may be missing from an older file.

#include "shell/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumivora::core {

struct UserSettings {
    bool show_toast = true;
    bool upload_enabled = true;
    std::string screenshot_format = "png";
    std::string global_hotkey = "Ctrl+Shift+P";
    // "light" or "dark", for every page.
    std::string theme = "light";
    // "small", "medium" or "large", for every page.
    std::string font_size = "medium";
    bool launch_on_startup = false;
    bool enable_logging = false;
    // Whether the start-up looks for a newer version.
    bool update_check = true;
    // Members this version does not know (a newer version's), kept as they
    // were so that saving here does not lose them.
    nlohmann::ordered_json others = nlohmann::ordered_json::object();

    bool operator==(const UserSettings&) const = default;
};

// <config folder>/Lumivora/settings.json, resolved on every call; "./Lumivora"
// stands in when no configuration folder is known.
std::filesystem::path settings_path();

// No settings file is larger: past this, whatever holds the name is not one.
inline constexpr std::size_t settings_file_limit = 256 * 1024;

// The written form: two-space pretty print, members in field order, then the
// unknown ones, no line break after the closing brace.
std::string serialize_user_settings(const UserSettings& settings);

// The accepted form of a whole file: one object holding the four original
// members with their JSON types, each once. A later member that is missing,
// of the wrong type or not one of its values takes its default, so that one
// odd value does not cost the user the others; unknown members are kept in
// `others`. A byte-order mark or anything but white space after the object
// is an error.
shell::Result<UserSettings> parse_user_settings(std::string_view text);

// The same member rules for an already parsed value (a command argument);
// unknown members are dropped, since they are not the page's to add.
shell::Result<UserSettings> user_settings_from_json(const nlohmann::json& value);

// The record's known members as a JSON object.
nlohmann::json user_settings_to_json(const UserSettings& settings);

// Never fails: a missing, unreadable or malformed file is replaced by the
// defaults, which are returned; one that cannot be a settings file is set
// aside first.
UserSettings load_user_settings();

// The stored record, or why there is none; unlike the load, this writes
// nothing. Only a regular file within settings_file_limit is read.
shell::Result<UserSettings> read_user_settings();

// What set_aside_unusable_settings did with a file that cannot be a
// settings file.
struct SetAsideSettings {
    std::string why;             // "not a regular file", "larger than N bytes"
    std::filesystem::path aside; // its new name; empty when it could not be moved
    std::string move_error;      // why it could not be moved
};

// Whatever holds the settings file's name but cannot be one (a folder, a
// FIFO, a device or a link to one, a file past settings_file_limit) is
// moved aside, so that the defaults are used and can be saved in its place.
// Prints a line saying so. Nothing when the file is usable, malformed (the
// load replaces it) or missing.
std::optional<SetAsideSettings> set_aside_unusable_settings();

// Replaces the file as a whole (the folder must exist). Readers see either
// the old or the new content, never a partial one.
shell::Status save_user_settings(const UserSettings& settings);

} // namespace lumivora::core
