// The window commands as the program registers them.

#include "command_registry.hpp"
#include "shell/known_folders.hpp"
#include "ui/shortcuts.hpp"
#include "../support/fake_app.hpp"

#include <gtest/gtest.h>

using namespace lumivora;
using nlohmann::json;

namespace {

struct UiCommands : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();

    // Sends a command through the program's own table, so its registration is tested along with
    // its handler. The caller's label matters only to commands that act on the calling window.
    // Tests read the answer as soon as this returns, so they rely on the command answering before
    // the dispatch ends.
    std::shared_ptr<fakes::Answer> send(const std::string& command, json args = json::object(),
                                        std::string caller = "welcome")
    {
        // Shared with the answer callback, which fills it in while the test keeps its own handle.
        auto answer = std::make_shared<fakes::Answer>();
        auto window = std::make_shared<fakes::FakeWindow>(*app, caller);
        dispatch_command(command_table(), {command, std::move(args), window, app, fakes::capture_answer(answer)});
        return answer;
    }

    // Indexing creates the entry, so this is how a test makes a window exist for the commands.
    void add_window(const std::string& label) { app->windows[label].settings.label = label; }
};

TEST_F(UiCommands, CloseWindowClosesByExactLabel)
{
    add_window("welcome");
    testing::internal::CaptureStdout();
    // Differs from the real label only in its capital letter, which must be enough to miss it.
    auto missing = send("close_window", {{"label", "Welcome"}});
    auto found = send("close_window", {{"label", "welcome"}});
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(missing->resolved);
    // An unknown label is still answered with success and null; only the printed line tells that
    // nothing was closed.
    EXPECT_EQ(missing->value, nullptr);
    EXPECT_TRUE(found->resolved);
    EXPECT_TRUE(app->windows["welcome"].closed);
    EXPECT_EQ(out, "Closing window... Welcome\nWindow with label 'Welcome' not found\nClosing window... welcome\n");
}

TEST_F(UiCommands, CloseWindowWithoutLabelIsRejected)
{
    auto answer = send("close_window");
    EXPECT_FALSE(answer->resolved);
    // For a rejected command the value carries the error text, and the page sees exactly this
    // wording.
    EXPECT_EQ(answer->value,
              "invalid args `label` for command `close_window`: command close_window missing required key label");
}

TEST_F(UiCommands, MinimizeWindow)
{
    add_window("welcome");
    testing::internal::CaptureStdout();
    auto answer = send("minimize_window", {{"label", "welcome"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Minimizing window... welcome\n");
    EXPECT_TRUE(answer->resolved);
    EXPECT_TRUE(app->windows["welcome"].minimized);
}

TEST_F(UiCommands, StartDragMovesTheCallingWindowAndIgnoresExtraKeys)
{
    add_window("settings");
    testing::internal::CaptureStdout();
    // The label argument says "welcome" but the caller is "settings". The drag must land on the
    // caller, so the argument is one of the extra keys to be ignored.
    auto answer = send("start_drag", {{"label", "welcome"}}, "settings");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting Dragging...\n");
    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(app->windows["settings"].drags, 1);
}

TEST_F(UiCommands, IsDebugModeIsFalseInThisBuild)
{
    auto answer = send("is_debug_mode");
    EXPECT_TRUE(answer->resolved);
    // Must be the JSON value false, not null or a missing answer.
    EXPECT_EQ(answer->value, false);
}

TEST_F(UiCommands, RefusedWindowOperationsEndTheProgram)
{
    struct Case {
        const char* refused;
        const char* command;
        const char* fatal_text;
    };
    for (auto c : {Case {"close", "close_window", "Failed to close window: refused to close\n"},
                   Case {"minimize", "minimize_window", "Failed to minimize window: refused to minimize\n"},
                   Case {"drag", "start_drag", "Failed to start dragging: refused to drag\n"}}) {
        // A new app for each case, so an earlier refusal or exit status cannot carry over and make
        // a later case pass.
        app = std::make_shared<fakes::FakeApp>();
        add_window("welcome");
        app->refuse.insert(c.refused);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        std::shared_ptr<fakes::Answer> answer;
        // The fake app throws in place of ending the process, which lets the test look at the
        // result. `answer` stays empty, because the exception leaves `send` before it returns.
        EXPECT_THROW(answer = send(c.command, {{"label", "welcome"}}), fakes::FakeApp::Exited);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.fatal_text);
        // The status is the same for all three; only the text on stderr tells which operation was
        // refused.
        EXPECT_EQ(app->exit_status, 1);
    }
}

} // namespace

namespace {

// The dashboard says the key in force, not the default, and how to come
// back: by the tray where one is shown, by starting the program again where
// none is.
TEST_F(UiCommands, DashboardInfoTellsTheKeyInForceAndWhetherATrayIsShown)
{
    auto key = std::make_shared<ui::CaptureShortcut>();
    key->accelerator = "Ctrl+Alt+K";
    // The shortcut has to be handed to the app first, as the command reports the key held there.
    app->manage(key);
    app->tray_is_shown = false;
    auto answer = send("dashboard_info");
    ASSERT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(answer->value["captureKey"], "Ctrl+Alt+K");
    // No close key is set up in this test, so this value does not depend on the managed capture
    // key.
    EXPECT_EQ(answer->value["closeKey"], "Ctrl+Alt+X");
    EXPECT_EQ(answer->value["trayShown"], false);
    EXPECT_EQ(answer->value["command"], shell::program_path().string());

    app->tray_is_shown = true;
    // The command is sent a second time because an answer is a snapshot; the new one has to
    // reflect the changed flag.
    EXPECT_EQ(send("dashboard_info")->value["trayShown"], true);
}

} // namespace

namespace {

// An open dashboard hears of the key's move at once (the page then asks
// for the key in force); a refused move tells it nothing.
TEST_F(UiCommands, AMovedCaptureKeyIsToldToTheOpenDashboard)
{
    auto key = std::make_shared<ui::CaptureShortcut>();
    key->accelerator = "Ctrl+Shift+P";
    app->manage(key);
    add_window("welcome");
    // The refusal set takes a key combination as well as an operation name, so only the move to
    // this key fails.
    app->refuse.insert("Ctrl+Shift+Q");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ui::change_capture_shortcut(app, "Ctrl+Alt+K").ok());
    EXPECT_FALSE(ui::change_capture_shortcut(app, "Ctrl+Shift+Q").ok());
    testing::internal::GetCapturedStdout();
    using Event = std::pair<std::string, std::string>;
    // The list must hold exactly one event: the successful move sent it and the refused one added
    // nothing. The payload is JSON text, hence the quotes inside the string.
    EXPECT_EQ(app->windows["welcome"].events, (std::vector<Event> {{"capture-key-changed", "\"Ctrl+Alt+K\""}}));
}

} // namespace
