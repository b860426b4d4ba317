/*
 * Answers page requests that act on a window or describe the running program, and adds them to the
 * command table. Dragging acts on the window in the call's context, while minimizing and closing
 * share one helper that finds the window by the label the page sent. A call with nothing to report
 * answers JSON null; an operation the shell refuses goes to the fatal handler with its error text.
 */
#include "ui.hpp"

#include "../fatal.hpp"
#include "build_settings.hpp"
#include "../ui/shortcuts.hpp"
#include "shell/known_folders.hpp"

#include <cstdio>

namespace lumivora::commands {

using nlohmann::json;

namespace {

CommandResult start_drag(const Args&, const CommandContext& context)
{
    std::printf("Starting Dragging...\n");
    auto started = context.window->start_dragging();
    if (!started)
        fatal(context.app, "Failed to start dragging", started.error());
    return json(nullptr);
}

CommandResult is_debug_mode(const Args&, const CommandContext&)
{
    return json(build::debug_build);
}

// Both label commands look the window up, report a missing one on the
// console only, and treat a refusal of the shell as fatal.
template <typename Operation>
CommandResult on_labelled_window(const std::string& label, const CommandContext& context, const char* fatal_text,
                                 Operation operation)
{
    auto window = context.app->get_window(label);
    if (!window) {
        std::printf("Window with label '%s' not found\n", label.c_str());
        // The answer is the same null as after a success, so a page cannot tell from it that the
        // label matched no window.
        return json(nullptr);
    }
    auto done = operation(*window);
    if (!done)
        fatal(context.app, fatal_text, done.error());
    return json(nullptr);
}

CommandResult minimize_window(const Args& args, const CommandContext& context)
{
    const std::string& label = args.text("label");
    std::printf("Minimizing window... %s\n", label.c_str());
    return on_labelled_window(label, context, "Failed to minimize window",
                              [](shell::Window& window) { return window.minimize(); });
}

CommandResult close_window(const Args& args, const CommandContext& context)
{
    const std::string& label = args.text("label");
    std::printf("Closing window... %s\n", label.c_str());
    return on_labelled_window(label, context, "Failed to close window",
                              [](shell::Window& window) { return window.close(); });
}

// What the dashboard tells about reaching the program: the keys in force,
// whether a tray icon is shown, and the command that starts it again.
CommandResult dashboard_info(const Args&, const CommandContext& context)
{
    // Asked for on each call because saving the settings can move this key, while the edit and
    // close keys are constants. When it comes back empty, the default key is reported instead.
    std::string capture_key = ui::capture_shortcut(context.app);
    return json {
        {"captureKey", capture_key.empty() ? ui::default_capture_shortcut : capture_key},
        {"editKey", ui::edit_shortcut},
        {"closeKey", ui::force_close_shortcut},
        {"trayShown", context.app->tray_shown()},
        {"command", shell::program_path().string()},
    };
}

} // namespace

void append_ui_commands(CommandTable& table)
{
    table.push_back({"dashboard_info", {}, Execution::Synchronous, dashboard_info});
    table.push_back({"start_drag", {}, Execution::Synchronous, start_drag});
    table.push_back({"is_debug_mode", {}, Execution::Synchronous, is_debug_mode});
    // The argument name here has to stay the same as the one the handler passes to args.text, here
    // "label".
    table.push_back({"minimize_window", {{"label", decode_text}}, Execution::Synchronous, minimize_window});
    table.push_back({"close_window", {{"label", decode_text}}, Execution::Synchronous, close_window});
}

} // namespace lumivora::commands
