#include "settings.hpp"

#include "json_describe.hpp"
#include "lumivora/files.hpp"
#include "shell/known_folders.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace lumivora::core {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::fail;

namespace {

std::string describe(const json& value)
{
    return core::describe_json_value(value);
}

shell::Result<bool> boolean_member(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return fail(std::string("missing field `") + key + "`");
    if (!found->is_boolean())
        return fail(std::string("invalid type for `") + key + "`: " + describe(*found) + ", expected a boolean");
    return found->get<bool>();
}

shell::Result<std::string> text_member(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return fail(std::string("missing field `") + key + "`");
    if (!found->is_string())
        return fail(std::string("invalid type for `") + key + "`: " + describe(*found) + ", expected a string");
    return found->get<std::string>();
}

} // namespace

fs::path settings_path()
{
    auto base = shell::config_dir();
    return (base ? *base : fs::path(".")) / "Lumivora" / "settings.json";
}

std::string serialize_user_settings(const UserSettings& settings)
{
    nlohmann::ordered_json object;
    object["show_toast"] = settings.show_toast;
    object["upload_enabled"] = settings.upload_enabled;
    object["screenshot_format"] = settings.screenshot_format;
    object["global_hotkey"] = settings.global_hotkey;
    // Texts reach here from parsed JSON and so are valid UTF-8; replacing
    // instead of throwing keeps this function total.
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

shell::Result<UserSettings> user_settings_from_json(const json& value)
{
    if (!value.is_object())
        return fail("invalid type: " + describe(value) + ", expected a settings object");
    auto show_toast = boolean_member(value, "show_toast");
    if (!show_toast)
        return fail(show_toast.error());
    auto upload_enabled = boolean_member(value, "upload_enabled");
    if (!upload_enabled)
        return fail(upload_enabled.error());
    auto screenshot_format = text_member(value, "screenshot_format");
    if (!screenshot_format)
        return fail(screenshot_format.error());
    auto global_hotkey = text_member(value, "global_hotkey");
    if (!global_hotkey)
        return fail(global_hotkey.error());
    return UserSettings {*show_toast, *upload_enabled, std::move(*screenshot_format), std::move(*global_hotkey)};
}

shell::Result<UserSettings> parse_user_settings(std::string_view text)
{
    // The JSON reader skips a byte-order mark by itself; the file format does not allow one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return fail("a byte-order mark is not allowed");

    // The reader keeps the last of two equal keys; one of the four members
    // given twice has to be caught while parsing. A repeated member that is
    // ignored anyway is no reason to throw the user's settings away.
    std::vector<std::vector<std::string>> open_objects;
    std::string duplicate;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            if (open_objects.size() == 1 && duplicate.empty()) {
                std::string key = parsed.get<std::string>();
                if (key != "show_toast" && key != "upload_enabled" && key != "screenshot_format"
                    && key != "global_hotkey")
                    break;
                auto& seen = open_objects.back();
                if (std::find(seen.begin(), seen.end(), key) != seen.end())
                    duplicate = key;
                seen.push_back(std::move(key));
            }
            break;
        default:
            break;
        }
        return true;
    };

    json value;
    try {
        // Strict: anything but white space after the value is an error, and so
        // are invalid UTF-8 sequences.
        value = json::parse(text.begin(), text.end(), watch, true, false);
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    if (!duplicate.empty())
        return fail("duplicate field `" + duplicate + "`");
    return user_settings_from_json(value);
}

json user_settings_to_json(const UserSettings& settings)
{
    return json {{"show_toast", settings.show_toast},
                 {"upload_enabled", settings.upload_enabled},
                 {"screenshot_format", settings.screenshot_format},
                 {"global_hotkey", settings.global_hotkey}};
}

UserSettings load_user_settings()
{
    const fs::path path = settings_path();
    if (auto text = common::read_whole_file(path)) {
        if (auto parsed = parse_user_settings(*text))
            return *parsed;
    }

    std::printf("Generating default settings\n");
    UserSettings defaults;
    const fs::path folder = path.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        std::printf("Failed to create directory %s: %s\n", folder.c_str(), error.message().c_str());
    else
        std::printf("Directory ensured: %s\n", folder.c_str());
    auto saved = save_user_settings(defaults);
    if (!saved)
        std::printf("Failed to save default settings: %s\n", saved.error().c_str());
    return defaults;
}

shell::Status save_user_settings(const UserSettings& settings)
{
    // A crash at any point leaves either the old file or the new one; the
    // folder is never created here.
    auto replaced = common::replace_file(settings_path(), serialize_user_settings(settings));
    if (!replaced.in_place())
        return fail(replaced.error().text());
    return {};
}

} // namespace lumivora::core
