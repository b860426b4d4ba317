// Entry point: describes the application to the shell and runs it.

#include "app_config.hpp"
#include "command_registry.hpp"
#include "setup.hpp"
#include "shell/builder.hpp"
#include "ui/overlay.hpp"
#include "ui/system_tray.hpp"

#include <cstdio>
#include <memory>

int main()
{
    std::printf("Starting Lumivora...\n");
    std::printf("Press Ctrl+Shift+P to take a screenshot\n");

    shell::Builder builder;
    builder.tray(lumivora::ui::build_system_tray())
        .manage(std::make_shared<lumivora::core::FrameStore>())
        .on_tray_event(lumivora::ui::handle_tray_event)
        .setup(lumivora::setup_application)
        .invoke_handler(lumivora::command_dispatcher);

    auto ran = builder.run(lumivora::app_config());
    if (!ran) {
        std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
