#include "settings.hpp"

#include "../core/settings.hpp"

namespace lumivora::commands {

using nlohmann::json;

namespace {

CommandResult get_user_settings(const Args&, const CommandContext&)
{
    return core::user_settings_to_json(core::load_user_settings());
}

CommandResult update_user_settings(const Args& args, const CommandContext&)
{
    // The argument was checked when it was decoded.
    auto settings = core::user_settings_from_json(args.object("newSettings"));
    if (!settings)
        return shell::fail(settings.error());
    auto saved = core::save_user_settings(*settings);
    if (!saved)
        return shell::fail(saved.error());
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
}

} // namespace lumivora::commands
