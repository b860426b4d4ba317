/*
 * Takes a page's request from its command name to its answer. The dispatcher looks the name up in
 * the table, decodes the arguments that the entry declares, runs the command and passes its value
 * or error text to the responder. Synchronous entries do this before the dispatcher returns, the
 * others in a spawned task. An unknown name or a bad argument is rejected without the command
 * being run.
 */
#include "command_registry.hpp"

#include "commands/connection.hpp"
#include "commands/history.hpp"
#include "commands/uploads.hpp"
#include "commands/overlay.hpp"
#include "commands/screenshot.hpp"
#include "commands/settings.hpp"
#include "commands/ui.hpp"
#include "core/json_describe.hpp"

#include <limits>

namespace lumivora {

using nlohmann::json;
using shell::fail;

namespace {

std::string describe(const json& value)
{
    return core::describe_json_value(value);
}

// Shared by the integer decoders. A value of the wrong kind is reported as an invalid type, and an
// integer outside the range of Int as an invalid value.
template <typename Int>
shell::Result<ArgValue> decode_integer(const json& value, const char* type_name)
{
    if (!value.is_number_integer())
        return fail("invalid type: " + describe(value) + ", expected " + type_name);
    using Limits = std::numeric_limits<Int>;
    // The JSON library keeps non-negative parsed integers as unsigned, so they are compared in
    // that form; reading a huge one as signed could wrap it into range. For i32, 3000000000
    // exceeds 2147483647 and is refused.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(Limits::max()))
            return fail("invalid value: " + describe(value) + ", expected " + type_name);
        return ArgValue(static_cast<Int>(n));
    }
    // Parsed negatives arrive here. For u32 the minimum is 0, so -1 is refused instead of wrapping
    // to 4294967295.
    auto n = value.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(Limits::min()) || n > static_cast<std::int64_t>(Limits::max()))
        return fail("invalid value: " + describe(value) + ", expected " + type_name);
    return ArgValue(static_cast<Int>(n));
}

// Each path answers the responder once: a decoding error, the command's value or the command's
// error.
void run_entry(const CommandEntry& entry, const shell::InvokeRequest& request)
{
    auto args = decode_args(entry, request.args);
    if (!args) {
        request.responder.reject(args.error());
        return;
    }
    auto result = entry.run(*args, CommandContext {request.window, request.app});
    if (result)
        request.responder.resolve(*result);
    else
        request.responder.reject(result.error());
}

} // namespace

shell::Result<Args> decode_args(const CommandEntry& entry, const json& raw)
{
    Args args;
    std::string name(entry.name);
    // Only declared parameters are looked at, so extra members are ignored and an entry without
    // parameters accepts anything. A command may read just the keys listed in its entry, through
    // the accessor of the decoded type, because Args does not check that a key exists.
    for (const ArgSpec& param : entry.params) {
        std::string key(param.key);
        // Arguments that are not an object are treated as if the key were missing.
        auto found = raw.is_object() ? raw.find(key) : raw.end();
        if (!raw.is_object() || found == raw.end())
            return fail("invalid args `" + key + "` for command `" + name + "`: command " + name
                        + " missing required key " + key);
        auto decoded = param.decode(*found);
        if (!decoded)
            return fail("invalid args `" + key + "` for command `" + name + "`: " + decoded.error());
        args.set(param.key, std::move(*decoded));
    }
    return args;
}

shell::Result<ArgValue> decode_text(const json& value)
{
    if (!value.is_string())
        return fail("invalid type: " + describe(value) + ", expected a string");
    return ArgValue(value.get<std::string>());
}

shell::Result<ArgValue> decode_i32(const json& value)
{
    return decode_integer<std::int32_t>(value, "i32");
}

shell::Result<ArgValue> decode_u32(const json& value)
{
    return decode_integer<std::uint32_t>(value, "u32");
}

void dispatch_command(const CommandTable& table, shell::InvokeRequest request)
{
    const CommandEntry* entry = nullptr;
    // The first match wins, so a later entry with the same name would never run.
    for (const CommandEntry& candidate : table) {
        if (candidate.name.size() == request.command.size() && candidate.name == request.command) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        request.responder.reject("command " + request.command + " not found");
        return;
    }
    if (entry->execution == Execution::Synchronous) {
        run_entry(*entry, request);
        return;
    }
    // Asynchronous commands decode their arguments inside the task too.
    shell::AppHandle app = request.app;
    // The handle is copied beforehand because the request is moved into the task. The entry is
    // copied too, so the task does not depend on the table outliving it.
    app->spawn([entry = *entry, request = std::move(request)] { run_entry(entry, request); });
}

const CommandTable& command_table()
{
    // Filled once, on first use, and constant afterwards, so tasks on other threads can read it
    // without a lock.
    static const CommandTable table = [] {
        CommandTable commands;
        commands::append_ui_commands(commands);
        commands::append_overlay_commands(commands);
        commands::append_screenshot_commands(commands);
        commands::append_settings_commands(commands);
        commands::append_connection_commands(commands);
        commands::append_history_commands(commands);
        commands::append_upload_commands(commands);
        return commands;
    }();
    return table;
}

void command_dispatcher(shell::InvokeRequest request)
{
    dispatch_command(command_table(), std::move(request));
}

} // namespace lumivora
