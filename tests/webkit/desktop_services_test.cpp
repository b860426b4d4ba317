// The GTK shell's desktop services under a private Xvfb: a shortcut moved to
// a new key answers there at once and no longer on the old one (or stays when
// another client holds the new key), and a delayed task waits its delay.

#include <gtest/gtest.h>

#include "../support/xvfb_server.hpp"

#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/ui_thread.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the main loop until the condition holds or the deadline passes.
template <typename Condition>
bool pump_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

struct DesktopServices : ::testing::Test {
    static void SetUpTestSuite()
    {
        xvfb = new testsupport::ProcessDisplay();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        shell::gtk::mark_ui_thread();
    }
    static inline testsupport::ProcessDisplay* xvfb = nullptr;
    static shell::AppConfig config()
    {
        shell::AppConfig config;
        config.identifier = "com.example.DesktopServices";
        return config;
    }
    std::shared_ptr<shell::gtk::GtkApp> app = std::make_shared<shell::gtk::GtkApp>(config(), nullptr);
};

// Presses the keys as a user would (XTest, through xdotool).
void press(const std::string& keys)
{
    ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0);
}

TEST_F(DesktopServices, AMovedShortcutAnswersOnItsNewKeyOnlyAndARefusedMoveKeepsTheOld)
{
    std::atomic<int> captures {0};
    ASSERT_TRUE(app->register_shortcut("Ctrl+Shift+P", "Capture", [&] { ++captures; }).ok());
    press("ctrl+shift+p");
    ASSERT_TRUE(pump_until([&] { return captures == 1; }));

    ASSERT_TRUE(app->register_shortcut("Ctrl+Alt+K", "Capture", [&] { ++captures; }).ok());
    // Events arrive in order: had the old key still answered, the count
    // would pass 2 by the time the new key's press is handled.
    press("ctrl+shift+p");
    press("ctrl+alt+k");
    ASSERT_TRUE(pump_until([&] { return captures >= 2; }));
    press("ctrl+alt+k");
    ASSERT_TRUE(pump_until([&] { return captures >= 3; }));
    EXPECT_EQ(captures, 3);

    // Another client holds Ctrl+Alt+J: the move is refused, Ctrl+Alt+K stays.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto refused = app->register_shortcut("Ctrl+Alt+J", "Capture", [&] { ++captures; });
    EXPECT_FALSE(refused.ok());
    press("ctrl+alt+k");
    ASSERT_TRUE(pump_until([&] { return captures >= 4; }));
    EXPECT_EQ(captures, 4);
    XCloseDisplay(other);

    // Back to the first key works too, and registering the key it has is no change.
    ASSERT_TRUE(app->register_shortcut("Ctrl+Shift+P", "Capture", [&] { ++captures; }).ok());
    ASSERT_TRUE(app->register_shortcut("Ctrl+Shift+P", "Capture", [&] { ++captures; }).ok());
    press("ctrl+alt+k");
    press("ctrl+shift+p");
    ASSERT_TRUE(pump_until([&] { return captures >= 5; }));
    EXPECT_EQ(captures, 5);
}

TEST_F(DesktopServices, ADelayedTaskWaitsItsDelayAndNeverRunsAfterTheAppIsGone)
{
    std::atomic<bool> ran {false};
    auto start = Clock::now();
    Clock::time_point when;
    app->spawn_after(std::chrono::milliseconds(300), [&] {
        when = Clock::now();
        ran = true;
    });
    ASSERT_TRUE(pump_until([&] { return ran.load(); }));
    EXPECT_GE(when - start, std::chrono::milliseconds(300));

    std::atomic<bool> late {false};
    app->spawn_after(std::chrono::milliseconds(100), [&] { late = true; });
    g_main_context_iteration(nullptr, FALSE);
    app.reset();
    pump_until([&] { return late.load(); }, std::chrono::seconds(1));
    EXPECT_FALSE(late);
}

} // namespace
