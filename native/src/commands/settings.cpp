#include "settings.hpp"

#include "../core/settings.hpp"
#include "../ui/shortcuts.hpp"

#include <cstdio>

namespace lumivora::commands {

using nlohmann::json;

namespace {

CommandResult get_user_settings(const Args&, const CommandContext&)
{
    return core::user_settings_to_json(core::load_user_settings());
}

// Stores the page's settings and makes them take effect: the capture key
// moves, the start at login is set, and the rest is read where it is used.
// A member that cannot take effect keeps its stored value and is answered
// with the reason, under its name in `refused`, while the others are
// stored: one bad choice does not throw away the rest. When the file cannot
// be written, what was already changed is put back and the command fails,
// so the file never says what is not so.
CommandResult update_user_settings(const Args& args, const CommandContext& context)
{
    // The argument was checked when it was decoded.
    auto settings = core::user_settings_from_json(args.object("newSettings"));
    if (!settings)
        return shell::fail(settings.error());
    auto stored = core::read_user_settings();
    const core::UserSettings before = stored ? *stored : core::UserSettings {};
    settings->others = before.others;
    json refused = json::object();

    const std::string old_key = ui::capture_shortcut(context.app);
    if (auto moved = ui::change_capture_shortcut(context.app, settings->global_hotkey); !moved) {
        refused["global_hotkey"] = "The capture shortcut was not changed: " + moved.error();
        settings->global_hotkey = before.global_hotkey;
    }
    auto put_key_back = [&] {
        if (!old_key.empty() && !refused.contains("global_hotkey"))
            (void)ui::change_capture_shortcut(context.app, old_key);
    };

    bool start_changed = settings->launch_on_startup != before.launch_on_startup;
    if (start_changed) {
        if (auto set = context.app->set_launch_at_login(settings->launch_on_startup); !set) {
            refused["launch_on_startup"] = "Launch on startup could not be changed: " + set.error();
            settings->launch_on_startup = before.launch_on_startup;
            start_changed = false;
        }
    }

    auto saved = core::save_user_settings(*settings);
    if (!saved) {
        put_key_back();
        if (start_changed)
            (void)context.app->set_launch_at_login(before.launch_on_startup);
        return shell::fail(saved.error());
    }
    if (refused.empty())
        return json(nullptr);
    for (const auto& [member, reason] : refused.items())
        std::printf("%s\n", reason.get<std::string>().c_str());
    return json {{"refused", refused}};
}

// While the shortcut field records, its window takes every key press, so
// that a key the desktop or another program holds (Print, often) reaches
// the field as well: without it such a key would silently do nothing there.
CommandResult begin_shortcut_recording(const Args&, const CommandContext& context)
{
    if (!context.window)
        return shell::fail("no window to record in");
    if (auto grabbed = context.window->grab_keyboard(true); !grabbed) {
        std::printf("Recording a shortcut without every key: %s\n", grabbed.error().c_str());
        return shell::fail(grabbed.error());
    }
    std::printf("Recording a shortcut: every key goes to the %s window\n", context.window->label().c_str());
    return json(nullptr);
}

CommandResult end_shortcut_recording(const Args&, const CommandContext& context)
{
    if (!context.window)
        return shell::fail("no window to record in");
    if (auto released = context.window->grab_keyboard(false); !released)
        return shell::fail(released.error());
    std::printf("Recording a shortcut ended\n");
    return json(nullptr);
}

// Whether a combination could be the capture shortcut, asked as soon as the
// field records it: the user learns of a clash (Ctrl+C, say) before Save.
// A key another program holds is only found out by Save, which tries it.
CommandResult check_capture_shortcut(const Args& args, const CommandContext&)
{
    if (auto usable = ui::check_capture_shortcut(args.text("accelerator")); !usable)
        return shell::fail(usable.error());
    return json(nullptr);
}

} // namespace

shell::Result<ArgValue> decode_user_settings(const json& value)
{
    auto settings = core::user_settings_from_json(value);
    if (!settings)
        return shell::fail(settings.error());
    return ArgValue(core::user_settings_to_json(*settings));
}

void append_settings_commands(CommandTable& table)
{
    table.push_back({"get_user_settings", {}, Execution::Synchronous, get_user_settings});
    table.push_back({"update_user_settings",
                     {{"newSettings", decode_user_settings}},
                     Execution::Synchronous,
                     update_user_settings});
    table.push_back(
        {"check_capture_shortcut", {{"accelerator", decode_text}}, Execution::Synchronous, check_capture_shortcut});
    table.push_back({"begin_shortcut_recording", {}, Execution::Synchronous, begin_shortcut_recording});
    table.push_back({"end_shortcut_recording", {}, Execution::Synchronous, end_shortcut_recording});
}

} // namespace lumivora::commands
