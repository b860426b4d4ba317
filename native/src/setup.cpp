#include "setup.hpp"

#include "build_settings.hpp"
#include "commands/connection.hpp"
#include "commands/history.hpp"
#include "commands/screenshot.hpp"
#include "commands/uploads.hpp"
#include "core/client_id.hpp"
#include "core/history_reconcile.hpp"
#include "core/settings.hpp"
#include "core/updater.hpp"
#include "ui/overlay.hpp"
#include "ui/shortcuts.hpp"
#include "ui/welcome_page.hpp"

#include <cstdio>

namespace lumivora {

void startup_connect_task(const shell::AppHandle& app)
{
    auto id = core::get_or_create_client_id(app);
    if (!id) {
        // Fatal to this task only; the program runs on in the tray.
        std::fprintf(stderr, "%s\n", id.error().c_str());
        return;
    }
    auto link = app->state<commands::BackendLink>();
    auto token = link ? link->connect(app) : commands::connect_to_backend(core::uuid_text(*id));
    if (!token) {
        std::printf("Startup connect failed: %s\n", token.error().c_str());
        // The server may come up later; the link keeps trying, and a
        // later success changes nothing on screen.
        if (link)
            link->retry_later(app);
        return;
    }
    ui::open_welcome_window(app);
}

namespace {

// The user is told in a task: the notification service may be slow to answer.
void tell_in_a_task(const shell::AppHandle& app, shell::Notification notification)
{
    app->spawn([app, notification = std::move(notification)] { commands::tell_user(app, notification); });
}

void set_aside_unusable_settings_file(const shell::AppHandle& app)
{
    auto aside = core::set_aside_unusable_settings();
    if (!aside)
        return;
    const std::string path = core::settings_path().string();
    if (aside->aside.empty()) {
        tell_in_a_task(app, {"Settings not read",
                             path + " is not usable (" + aside->why + ") and cannot be moved (" + aside->move_error
                                 + "); the default settings are used.",
                             {}});
        return;
    }
    tell_in_a_task(app, {"Settings reset",
                         path + " is not usable (" + aside->why + "). It was set aside as " + aside->aside.string()
                             + "; the default settings are used.",
                         {}});
}

} // namespace

void reconcile_history_task(const shell::AppHandle& app)
{
    auto history = commands::capture_history(app);
    if (!history)
        return;
    auto outcome = core::reconcile_history(*history, commands::screenshots_folder(), commands::thumbnail_width,
                                           commands::thumbnail_height);
    if (!outcome) {
        std::printf("The screenshots folder was not compared with the history: %s\n", outcome.error().c_str());
        return;
    }
    if (outcome->added > 0) {
        std::printf("Recent Captures: %zu saved capture(s) without an entry were added\n", outcome->added);
        // A Recent Captures window opened meanwhile shows them too.
        commands::history_changed(app, "recorded");
    }
}

shell::Status setup_application(const shell::AppHandle& app)
{
    // Before anything reads the settings: a name that holds no settings
    // file makes way for the defaults, and the user learns where it went.
    set_aside_unusable_settings_file(app);
    shell::AppHandle connect_app = app;
    ui::listen_for_screenshot_questions(app);
    app->spawn([connect_app] { startup_connect_task(connect_app); });
    // Uploads that an earlier run noted and never saw answered (it ended
    // mid-way, or the server asked it to wait) are sent again.
    shell::AppHandle upload_app = app;
    app->spawn([upload_app] { commands::upload_queue(upload_app)->resume(upload_app); });
    ui::register_shortcuts(app);
    // Where no tray icon shows, starting the program again is how the user
    // gets back to it; without a session bus there is no one to ask.
    if (auto offered = ui::offer_started_again(app); !offered)
        std::fprintf(stderr, "A second start cannot reach this one: %s\n", offered.error().c_str());
    // A capture whose entry a kill cut off is listed again; in a task, since
    // it opens the history and may decode pictures.
    shell::AppHandle history_app = app;
    app->spawn([history_app] { reconcile_history_task(history_app); });
    auto stored = core::read_user_settings();
    if (stored && !stored->update_check) {
        std::printf("Update check is off in the settings\n");
    } else if constexpr (build::updater_enabled) {
        shell::AppHandle update_app = app;
        app->spawn([update_app] { core::check_for_updates(update_app); });
    }
    return {};
}

} // namespace lumivora
