// The GTK shell's desktop services under a private Xvfb: a shortcut moved to
// a new key answers there at once and no longer on the old one (or stays when
// another client holds the new key), and a delayed task waits its delay.

#include <gtest/gtest.h>

#include "../support/xvfb_server.hpp"

#include "shell/gtk/desktop_shortcuts.hpp"
#include "shell/known_folders.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/ui_thread.hpp"

#include <filesystem>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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
    // Nothing reads the display any more: its server may go.
    static void TearDownTestSuite()
    {
        delete xvfb;
        xvfb = nullptr;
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

// GNOME's own settings, in GSettings' memory back end: the custom shortcut
// that runs the program moves with the user's choice, and a key GNOME binds
// to something else is refused and leaves it where it was.
TEST_F(DesktopServices, TheGnomeShortcutMovesToAFreeKeyOnly)
{
    setenv("GSETTINGS_BACKEND", "memory", 1);
    const char* media_keys = "org.gnome.settings-daemon.plugins.media-keys";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, media_keys, TRUE) : nullptr;
    if (!schema)
        GTEST_SKIP() << "GNOME's keyboard settings are not installed";
    g_settings_schema_unref(schema);

    auto binding = [] {
        GSettings* custom = g_settings_new_with_path(
            "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
            "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/lumivora-capture/");
        gchar* value = g_settings_get_string(custom, "binding");
        std::string text = value;
        g_free(value);
        g_object_unref(custom);
        return text;
    };
    auto marker = std::filesystem::temp_directory_path() / ("lumivora-gnome-marker-" + std::to_string(getpid()));
    std::filesystem::remove(marker);
    auto added = shell::gtk::add_gnome_shortcut("Ctrl+Shift+P", "Capture", "--capture", marker);
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(binding(), "<Control><Shift>p");

    auto moved = shell::gtk::change_gnome_shortcut("Ctrl+Alt+K", "Capture", "--capture");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(binding(), "<Control><Alt>k");
    // Its own key is not "taken": moving back and forth works.
    ASSERT_TRUE(shell::gtk::change_gnome_shortcut("Ctrl+Alt+K", "Capture", "--capture").ok());

    // Super+L locks the screen in GNOME.
    auto refused = shell::gtk::change_gnome_shortcut("Super+L", "Capture", "--capture");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Super+L is already bound in GNOME's keyboard settings");
    EXPECT_EQ(binding(), "<Control><Alt>k");

    GSettings* list = g_settings_new(media_keys);
    gchar** paths = g_settings_get_strv(list, "custom-keybindings");
    EXPECT_EQ(g_strv_length(paths), 1u) << "one entry of ours, however often it moves";
    g_strfreev(paths);
    g_object_unref(list);
    std::filesystem::remove(marker);
}

// Our shortcut follows the program when it moves (a build elsewhere, a
// package installed later): its command is corrected at the next start, the
// user's own shortcuts are left alone, and one the user removed stays gone.
TEST_F(DesktopServices, TheGnomeShortcutRunsTheProgramFromWhereItRunsNow)
{
    setenv("GSETTINGS_BACKEND", "memory", 1);
    const char* media_keys = "org.gnome.settings-daemon.plugins.media-keys";
    const char* custom_schema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
    const std::string folder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, media_keys, TRUE) : nullptr;
    if (!schema)
        GTEST_SKIP() << "GNOME's keyboard settings are not installed";
    g_settings_schema_unref(schema);

    auto text_of = [&](const std::string& path, const char* key) {
        GSettings* custom = g_settings_new_with_path(custom_schema, path.c_str());
        gchar* value = g_settings_get_string(custom, key);
        std::string text = value;
        g_free(value);
        g_object_unref(custom);
        return text;
    };
    auto set_text = [&](const std::string& path, const char* key, const char* value) {
        GSettings* custom = g_settings_new_with_path(custom_schema, path.c_str());
        g_settings_set_string(custom, key, value);
        g_object_unref(custom);
    };
    auto set_list = [&](std::vector<const char*> paths) {
        paths.push_back(nullptr);
        GSettings* list = g_settings_new(media_keys);
        g_settings_set_strv(list, "custom-keybindings", paths.data());
        g_object_unref(list);
    };
    const std::string ours = folder + "lumivora-capture/";
    const std::string mine = folder + "mine/";
    set_text(mine, "command", "/old/place/lumivora --capture");
    set_text(mine, "binding", "<Super>t");
    set_list({mine.c_str()});

    auto marker = std::filesystem::temp_directory_path() / ("lumivora-gnome-moved-" + std::to_string(getpid()));
    std::filesystem::remove(marker);
    ASSERT_TRUE(shell::gtk::add_gnome_shortcut("Ctrl+Shift+P", "Capture", "--capture", marker).ok());
    gchar* quoted = g_shell_quote(shell::program_path().c_str());
    const std::string expected = std::string(quoted) + " --capture";
    g_free(quoted);
    EXPECT_EQ(text_of(ours, "command"), expected);

    // The program ran from elsewhere before.
    set_text(ours, "command", "/old/place/lumivora --capture");
    auto corrected = shell::gtk::add_gnome_shortcut("Ctrl+Shift+P", "Capture", "--capture", marker);
    ASSERT_TRUE(corrected.ok()) << corrected.error();
    EXPECT_EQ(*corrected, "The GNOME keyboard shortcut for --capture now runs `" + expected + "`.");
    EXPECT_EQ(text_of(ours, "command"), expected);
    EXPECT_EQ(text_of(ours, "binding"), "<Control><Shift>p");
    EXPECT_EQ(text_of(mine, "command"), "/old/place/lumivora --capture") << "the user's own shortcut is theirs";

    // Right already: nothing to say.
    auto same = shell::gtk::add_gnome_shortcut("Ctrl+Shift+P", "Capture", "--capture", marker);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, "");

    // Removed by the user: neither listed again nor rewritten.
    set_text(ours, "command", "/old/place/lumivora --capture");
    set_list({mine.c_str()});
    auto removed = shell::gtk::add_gnome_shortcut("Ctrl+Shift+P", "Capture", "--capture", marker);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, "");
    EXPECT_EQ(text_of(ours, "command"), "/old/place/lumivora --capture");
    GSettings* list = g_settings_new(media_keys);
    gchar** paths = g_settings_get_strv(list, "custom-keybindings");
    EXPECT_EQ(g_strv_length(paths), 1u);
    g_strfreev(paths);
    g_object_unref(list);
    std::filesystem::remove(marker);
}

} // namespace
