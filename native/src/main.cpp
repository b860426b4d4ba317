// Entry point: reads the command line, then either asks the running instance
// or describes the application to the shell and runs it.

#include "app_config.hpp"
#include "command_line.hpp"
#include "command_registry.hpp"
#include "setup.hpp"
#include "shell/builder.hpp"
#include "shell/instance.hpp"
#include "ui/overlay.hpp"
#include "ui/system_tray.hpp"

#include <cstdio>
#include <memory>

namespace {

// The session action of the running instance that an option asks for.
const char* session_action(lumivora::StartAction action)
{
    return action == lumivora::StartAction::capture ? "Capture" : "ForceClose";
}

int run_program(bool capture_at_start)
{
    std::printf("Starting Lumivora...\n");
    std::printf("Press Ctrl+Shift+P to take a screenshot\n");

    shell::Builder builder;
    builder.tray(lumivora::ui::build_system_tray())
        .manage(std::make_shared<lumivora::core::FrameStore>())
        .on_tray_event(lumivora::ui::handle_tray_event)
        .setup([capture_at_start](const shell::AppHandle& app) {
            auto ready = lumivora::setup_application(app);
            if (ready && capture_at_start)
                lumivora::ui::create_overlay(app);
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
    case StartAction::force_close: {
        auto answer = shell::ask_running_instance(bus_name, session_action(*action));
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
        return run_program(true);
    }
    case StartAction::run:
        break;
    }
    if (shell::instance_running(bus_name)) {
        std::fprintf(stderr, "Lumivora is already running. `lumivora --capture` takes a screenshot with it.\n");
        return 1;
    }
    return run_program(false);
}
