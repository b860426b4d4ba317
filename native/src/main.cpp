// Entry point: reads the command line, then either asks the running instance
// or describes the application to the shell and runs it.

#include "app_config.hpp"
#include "command_line.hpp"
#include "command_registry.hpp"
#include "commands/connection.hpp"
#include "commands/history.hpp"
#include "commands/uploads.hpp"
#include "setup.hpp"
#include "core/overlay_targets.hpp"
#include "core/settings.hpp"
#include "shell/builder.hpp"
#include "shell/known_folders.hpp"
#include "shell/memory_trim.hpp"
#include "shell/output_copy.hpp"
#include "shell/instance.hpp"
#include "ui/overlay.hpp"
#include "ui/shortcuts.hpp"
#include "ui/system_tray.hpp"
#include "ui/welcome_page.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

namespace {

// The session action of the running instance that an option asks for.
// `capture_at_start`: an overlay of that mode opens once the program is set up.
int run_program(std::optional<lumivora::ui::OverlayMode> capture_at_start)
{
    // Before any thread: what a capture frees is given back, not kept.
    shell::keep_idle_heap_small();
    // The user asked for a log file: from here on every line also goes there.
    if (auto stored = lumivora::core::read_user_settings(); stored && stored->enable_logging) {
        auto data = shell::data_dir();
        auto copied = data ? shell::copy_output_to(*data / lumivora::app_identifier / "lumivora.log")
                           : shell::Status(shell::fail("no data folder is known"));
        if (!copied)
            std::fprintf(stderr, "The log file cannot be written: %s\n", copied.error().c_str());
    }
    std::printf("Starting Lumivora...\n");
    std::printf("Press Ctrl+Shift+P to take a screenshot\n");

    shell::Builder builder;
    builder.tray(lumivora::ui::build_system_tray())
        .manage(std::make_shared<lumivora::core::FrameStore>())
        .manage(std::make_shared<lumivora::commands::BackendLink>())
        .manage(std::make_shared<lumivora::ui::CaptureShortcut>())
        .manage(std::make_shared<lumivora::commands::HistoryLink>())
        .manage(std::make_shared<lumivora::commands::UploadQueue>())
        .manage(std::make_shared<lumivora::core::OverlayTargets>())
        .on_tray_event(lumivora::ui::handle_tray_event)
        .setup([capture_at_start](const shell::AppHandle& app) {
            auto ready = lumivora::setup_application(app);
            if (ready && capture_at_start)
                lumivora::ui::create_overlay(app, *capture_at_start);
            return ready;
        })
        .invoke_handler(lumivora::command_dispatcher);

    auto ran = builder.run(lumivora::app_config());
    if (!ran) {
        std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using lumivora::StartAction;
    auto action = lumivora::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!action) {
        std::fprintf(stderr, "lumivora: %s\n\n%s", action.error().c_str(), lumivora::usage_text().c_str());
        return 2;
    }
    const std::string bus_name = lumivora::app_identifier;
    switch (*action) {
    case StartAction::help:
        std::printf("%s", lumivora::usage_text().c_str());
        return 0;
    case StartAction::version:
        std::printf("Lumivora %s\n", lumivora::app_version);
        return 0;
    case StartAction::capture:
    case StartAction::capture_edit:
    case StartAction::force_close: {
        auto answer = shell::ask_running_instance(bus_name, lumivora::session_action(*action));
        if (answer && *answer == shell::InstanceAnswer::done)
            return 0;
        if (!answer) {
            std::fprintf(stderr, "lumivora: cannot reach the running Lumivora: %s\n", answer.error().c_str());
            return 1;
        }
        if (*action == StartAction::force_close) {
            std::printf("Lumivora is not running: there is no overlay to close.\n");
            return 0;
        }
        return run_program(*action == StartAction::capture_edit ? lumivora::ui::OverlayMode::edit
                                                                : lumivora::ui::OverlayMode::capture);
    }
    case StartAction::run:
        break;
    }
    if (shell::instance_running(bus_name)) {
        // Without a tray icon to click, starting the program again (from the
        // desktop's applications, say) brings the running one's dashboard.
        auto reached = shell::ask_running_instance_question(bus_name, lumivora::ui::started_again_question);
        if (reached && *reached && **reached) {
            if (isatty(STDIN_FILENO) || isatty(STDOUT_FILENO))
                std::printf("Lumivora is already running; its dashboard is open.\n");
            return 0;
        }
        std::fprintf(stderr, "Lumivora is already running. `lumivora --capture` takes a screenshot with it.\n");
        return 1;
    }
    return run_program(std::nullopt);
}
