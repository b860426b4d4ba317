#include "overlay.hpp"

#include "../ui/overlay.hpp"

namespace lumivora::commands {

using nlohmann::json;

namespace {

// Answers at once; the overlay opens from a task so the page is not held up.
CommandResult open_overlay(const Args&, const CommandContext& context)
{
    shell::AppHandle app = context.app;
    app->spawn([app] { ui::create_overlay(app); });
    return json(nullptr);
}

CommandResult force_close_overlay(const Args&, const CommandContext& context)
{
    auto closed = ui::force_close_overlay(context.app);
    if (!closed)
        return shell::fail(closed.error());
    return json(nullptr);
}

} // namespace

void append_overlay_commands(CommandTable& table)
{
    table.push_back({"open_overlay", {}, Execution::Synchronous, open_overlay});
    table.push_back({"force_close_overlay", {}, Execution::Synchronous, force_close_overlay});
}

} // namespace lumivora::commands
