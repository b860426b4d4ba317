#include "overlay.hpp"

#include "../core/overlay_targets.hpp"
#include "../ui/overlay.hpp"
#include "../ui/welcome_page.hpp"

namespace lumivora::commands {

using nlohmann::json;

namespace {

// Answers at once; the overlay opens from a task so the page is not held up.
// The dashboard asking steps aside for the capture (see
// capture_from_dashboard); other pages are left where they are.
void open_from_page(const CommandContext& context, ui::OverlayMode mode)
{
    shell::AppHandle app = context.app;
    std::shared_ptr<shell::Window> dashboard
        = context.window && context.window->label() == ui::welcome_label ? context.window : nullptr;
    app->spawn([app, dashboard, mode] { ui::capture_from_dashboard(app, dashboard, mode); });
}

CommandResult open_overlay(const Args&, const CommandContext& context)
{
    open_from_page(context, ui::OverlayMode::capture);
    return json(nullptr);
}

CommandResult open_edit_overlay(const Args&, const CommandContext& context)
{
    open_from_page(context, ui::OverlayMode::edit);
    return json(nullptr);
}

CommandResult force_close_overlay(const Args&, const CommandContext& context)
{
    auto closed = ui::force_close_overlay(context.app);
    if (!closed)
        return shell::fail(closed.error());
    return json(nullptr);
}

// The overlay page's own close: after it asked for its selection to be
// saved, or because the user cancelled.
CommandResult close_overlay(const Args& args, const CommandContext& context)
{
    const std::string& how = args.text("how");
    shell::OverlayEnd end;
    if (how == "saved")
        end = shell::OverlayEnd::saved;
    else if (how == "cancelled")
        end = shell::OverlayEnd::cancelled;
    else
        return shell::fail("an overlay closes \"saved\" or \"cancelled\", not \"" + how + "\"");
    auto closed = ui::force_close_overlay(context.app, end);
    if (!closed)
        return shell::fail(closed.error());
    return json(nullptr);
}

json rect_json(const std::optional<shell::DesktopRect>& rect)
{
    if (!rect)
        return nullptr;
    return {{"x", rect->x}, {"y", rect->y}, {"width", rect->width}, {"height", rect->height}};
}

// What a click at a point of the open overlay picks: the window there (its
// frame, clipped to the desktop), or null.
CommandResult overlay_window_at(const Args& args, const CommandContext& context)
{
    auto targets = context.app->state<core::OverlayTargets>();
    return rect_json(targets ? targets->window_at(args.i32("x"), args.i32("y")) : std::nullopt);
}

// What Enter picks with the pointer at a point: the monitor there, or null.
CommandResult overlay_monitor_at(const Args& args, const CommandContext& context)
{
    auto targets = context.app->state<core::OverlayTargets>();
    return rect_json(targets ? targets->monitor_at(args.i32("x"), args.i32("y")) : std::nullopt);
}

} // namespace

void append_overlay_commands(CommandTable& table)
{
    table.push_back(
        {"overlay_window_at", {{"x", decode_i32}, {"y", decode_i32}}, Execution::Synchronous, overlay_window_at});
    table.push_back(
        {"overlay_monitor_at", {{"x", decode_i32}, {"y", decode_i32}}, Execution::Synchronous, overlay_monitor_at});
    table.push_back({"open_overlay", {}, Execution::Synchronous, open_overlay});
    table.push_back({"open_edit_overlay", {}, Execution::Synchronous, open_edit_overlay});
    table.push_back({"force_close_overlay", {}, Execution::Synchronous, force_close_overlay});
    table.push_back({"close_overlay", {{"how", decode_text}}, Execution::Synchronous, close_overlay});
}

} // namespace lumivora::commands
