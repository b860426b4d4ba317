/*
 * Turns the settings file into a UserSettings record and back. Reading runs from the path through
 * a size-limited file read and a JSON parse to one set of member checks, which already parsed
 * values share. Loading adds recovery, and its order matters: an unusable file is moved away, the
 * folder is created, and only then are the defaults saved, because saving does not create the
 * folder. Unknown members travel in the record from parsing to writing, and one list of known
 * names decides which those are.
 */
#include "settings.hpp"

#include "json_describe.hpp"
#include "lumivora/files.hpp"
#include "lumivora/repeated_members.hpp"
#include "shell/known_folders.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <cstdio>
#include <optional>
#include <vector>

namespace lumivora::core {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::fail;

namespace {

// The conversion to plain json lets the same call describe values of both JSON types used here,
// plain and ordered.
template <typename Value>
std::string describe(const Value& value)
{
    return core::describe_json_value(json(value));
}

// Strict lookup for the original members: absence and a wrong type are separate errors, and a null
// counts as a wrong type, not as missing.
template <typename Object>
shell::Result<bool> boolean_member(const Object& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return fail(std::string("missing field `") + key + "`");
    if (!found->is_boolean())
        return fail(std::string("invalid type for `") + key + "`: " + describe(*found) + ", expected a boolean");
    return found->template get<bool>();
}

template <typename Object>
shell::Result<std::string> text_member(const Object& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return fail(std::string("missing field `") + key + "`");
    if (!found->is_string())
        return fail(std::string("invalid type for `") + key + "`: " + describe(*found) + ", expected a string");
    return found->template get<std::string>();
}

// The members after the original four: each optional, and a value this
// version cannot use gives way to its default.
template <typename Object>
void read_later_members(const Object& object, UserSettings& settings)
{
    // A missing or mistyped member leaves the field untouched, so the default it was constructed
    // with stands.
    auto flag = [&](const char* key, bool& field) {
        auto found = object.find(key);
        if (found != object.end() && found->is_boolean())
            field = found->template get<bool>();
    };
    auto choice = [&](const char* key, std::string& field, std::initializer_list<const char*> allowed) {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return;
        const auto& text = found->template get_ref<const std::string&>();
        // The match is exact, case included: "dark" is taken, while "Dark" leaves the theme at
        // "light".
        for (const char* value : allowed) {
            if (text == value)
                field = text;
        }
    };
    choice("theme", settings.theme, {"light", "dark"});
    choice("font_size", settings.font_size, {"small", "medium", "large"});
    flag("launch_on_startup", settings.launch_on_startup);
    flag("enable_logging", settings.enable_logging);
    flag("update_check", settings.update_check);
}

bool is_known_member(std::string_view key)
{
    // Must name every member that serialize_user_settings writes from a field. Were "theme" left
    // out, parsing would also file it under `others`, and the next save would write that old value
    // over the changed field.
    static constexpr std::string_view known[]
        = {"show_toast", "upload_enabled",    "screenshot_format", "global_hotkey", "theme",
           "font_size",  "launch_on_startup", "enable_logging",    "update_check"};
    return std::find(std::begin(known), std::end(known), key) != std::end(known);
}

// A template because the file arrives as ordered_json and an already parsed value as plain json.
// The first original member that fails ends the reading with its error.
template <typename Object>
shell::Result<UserSettings> settings_from_object(const Object& value)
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
    // Starts from the defaults, which read_later_members then overrides only where it finds a
    // usable value.
    UserSettings settings;
    settings.show_toast = *show_toast;
    settings.upload_enabled = *upload_enabled;
    settings.screenshot_format = std::move(*screenshot_format);
    settings.global_hotkey = std::move(*global_hotkey);
    read_later_members(value, settings);
    return settings;
}

} // namespace

fs::path settings_path()
{
    auto base = shell::config_dir();
    return (base ? *base : fs::path(".")) / "Lumivora" / "settings.json";
}

std::string serialize_user_settings(const UserSettings& settings)
{
    // The ordered type writes members as they were inserted; plain json would sort them by name.
    nlohmann::ordered_json object;
    object["show_toast"] = settings.show_toast;
    object["upload_enabled"] = settings.upload_enabled;
    object["screenshot_format"] = settings.screenshot_format;
    object["global_hotkey"] = settings.global_hotkey;
    object["theme"] = settings.theme;
    object["font_size"] = settings.font_size;
    object["launch_on_startup"] = settings.launch_on_startup;
    object["enable_logging"] = settings.enable_logging;
    object["update_check"] = settings.update_check;
    // `others` is an open field that could hold another JSON type; items() on an array would yield
    // its indices as member names. Known names are skipped so that `others` cannot override a
    // field.
    if (settings.others.is_object()) {
        for (const auto& [key, value] : settings.others.items()) {
            if (!is_known_member(key))
                object[key] = value;
        }
    }
    // Texts reach here from parsed JSON and so are valid UTF-8; replacing
    // instead of throwing keeps this function total.
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

shell::Result<UserSettings> user_settings_from_json(const json& value)
{
    return settings_from_object(value);
}

shell::Result<UserSettings> parse_user_settings(std::string_view text)
{
    // The JSON reader skips a byte-order mark by itself; the file format does not allow one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return fail("a byte-order mark is not allowed");

    // One of the four original members given twice makes the file
    // malformed. Any other repeated member is no reason to throw the user's
    // settings away: the last wins.
    auto parsed = lumivora::common::parse_refusing_repeats<nlohmann::ordered_json>(text, [](const std::string& key) {
        return key == "show_toast" || key == "upload_enabled" || key == "screenshot_format" || key == "global_hotkey";
    });
    if (!parsed)
        return fail(parsed.error());
    nlohmann::ordered_json& value = *parsed;
    // This also establishes that the value is an object, which the loop below relies on to see
    // member names.
    auto settings = settings_from_object(value);
    if (!settings)
        return settings;
    for (auto& [key, member] : value.items()) {
        if (!is_known_member(key))
            settings->others[key] = member;
    }
    return settings;
}

// `others` is left out, so a record that passes through this and user_settings_from_json comes
// back with it empty. A caller that saves such a record has to carry `others` over from the stored
// one.
json user_settings_to_json(const UserSettings& settings)
{
    return json {{"show_toast", settings.show_toast},
                 {"upload_enabled", settings.upload_enabled},
                 {"screenshot_format", settings.screenshot_format},
                 {"global_hotkey", settings.global_hotkey},
                 {"theme", settings.theme},
                 {"font_size", settings.font_size},
                 {"launch_on_startup", settings.launch_on_startup},
                 {"enable_logging", settings.enable_logging},
                 {"update_check", settings.update_check}};
}

shell::Result<UserSettings> read_user_settings()
{
    auto text = common::read_regular_file(settings_path(), settings_file_limit);
    if (!text)
        return fail(text.error().text());
    return parse_user_settings(*text);
}

std::optional<SetAsideSettings> set_aside_unusable_settings()
{
    const fs::path path = settings_path();
    // Reads the file again because read_user_settings reduces a failure to text, and the choice
    // here needs the step that failed.
    auto text = common::read_regular_file(path, settings_file_limit);
    // Only a wrong kind of file or an excessive size goes on. A file that can be read, even with
    // malformed content, and a failure at another step both end here.
    if (text || (text.error().step != common::FileStep::kind && text.error().step != common::FileStep::size))
        return std::nullopt;
    SetAsideSettings outcome;
    // With the present limit of 256 * 1024 the second form reads "larger than 262144 bytes".
    outcome.why = text.error().step == common::FileStep::kind
                      ? text.error().text()
                      : "larger than " + std::to_string(settings_file_limit) + " bytes";
    // Either `aside` or `move_error` is filled, never both; the start-up code tests `aside` for
    // emptiness to choose its message.
    if (auto moved = common::set_aside(path)) {
        outcome.aside = *moved;
        std::printf("The settings file %s is not usable (%s); it was set aside as %s\n", path.c_str(),
                    outcome.why.c_str(), outcome.aside.c_str());
    } else {
        outcome.move_error = moved.error().text();
        std::printf("The settings file %s is not usable (%s) and cannot be set aside: %s\n", path.c_str(),
                    outcome.why.c_str(), outcome.move_error.c_str());
    }
    return outcome;
}

UserSettings load_user_settings()
{
    const fs::path path = settings_path();
    // A successful read returns before anything is written; the steps below run only on failure.
    if (auto stored = read_user_settings())
        return *stored;
    (void)set_aside_unusable_settings();

    std::printf("Generating default settings\n");
    UserSettings defaults;
    const fs::path folder = path.parent_path();
    std::error_code error;
    // The error code is tested rather than the return value, which is also false when the folder
    // already exists.
    fs::create_directories(folder, error);
    if (error)
        std::printf("Failed to create directory %s: %s\n", folder.c_str(), error.message().c_str());
    else
        std::printf("Directory ensured: %s\n", folder.c_str());
    // A failed save is only printed. The caller still gets the defaults, and a later load tries
    // again.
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
