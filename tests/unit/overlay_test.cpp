// Opening and closing the overlay, and the shortcuts, against the fake shell.

#include "../support/fake_app.hpp"
#include "ui/overlay.hpp"
#include "ui/shortcuts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using namespace lumivora;

namespace {

struct Overlay : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    core::FrameStore store;

    void SetUp() override
    {
        auto screen = [](const char* name, std::int32_t x, std::uint32_t seed) {
            shell::RgbaBuffer pixels {64, 48, std::vector<std::uint8_t>(64 * 48 * 4, static_cast<std::uint8_t>(seed))};
            return fakes::FakeScreens::Screen {{x, 0, 64, 48, name}, pixels, false};
        };
        app->fake_screens.screens = {screen("left", -64, 10), screen("right", 0, 20)};
    }

    std::string open()
    {
        testing::internal::CaptureStdout();
        ui::create_overlay(app, store);
        return testing::internal::GetCapturedStdout();
    }

    std::optional<core::StoredFrame> stored()
    {
        auto lock = store.lock();
        return store.take(lock);
    }
};

TEST_F(Overlay, OpensOverTheWholeDesktopAndStoresTheFrame)
{
    std::string printed = open();
    EXPECT_EQ(printed, "🪟 Creating overlay at (-64, 0) size: 128x48\n"
                       "✅ Overlay window created successfully.\n"
                       "Initial full-desktop capture stored: 128x48 at origin (-64, 0)\n");
    ASSERT_TRUE(app->windows.count("overlay"));
    const auto& settings = app->windows["overlay"].settings;
    EXPECT_EQ(settings.page, "./screens/overlay.html");
    EXPECT_EQ(settings.position->x, -64);
    EXPECT_EQ(settings.position->y, 0);
    EXPECT_EQ(settings.width, 128);
    EXPECT_EQ(settings.height, 48);
    EXPECT_TRUE(settings.physical_geometry);
    EXPECT_TRUE(settings.transparent);
    EXPECT_FALSE(settings.decorations);
    EXPECT_TRUE(settings.always_on_top);
    EXPECT_TRUE(settings.skip_taskbar);
    EXPECT_TRUE(settings.focused);
    EXPECT_FALSE(settings.resizable);
    EXPECT_TRUE(settings.title.empty());
    auto frame = stored();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->origin_x, -64);
    EXPECT_EQ(frame->image.pixels[0], 10);      // left screen first
    EXPECT_EQ(frame->image.pixels[64 * 4], 20); // right screen from column 64
    // Without a frozen screen the window shows the very frame it stores.
    const auto& backdrop = app->windows["overlay"].backdrop;
    ASSERT_TRUE(backdrop);
    EXPECT_EQ(backdrop->pixels, frame->image.pixels);
}

TEST_F(Overlay, TheWindowTakesTheInputAndShowsThePagesDimmingAtOnce)
{
    open();
    const auto& settings = app->windows["overlay"].settings;
    EXPECT_TRUE(settings.takes_input);
    // The page's own rgba(51, 51, 51, 0.65).
    EXPECT_EQ((std::array<int, 4> {settings.veil.r, settings.veil.g, settings.veil.b, settings.veil.a}),
              (std::array<int, 4> {51, 51, 51, 166}));
}

TEST_F(Overlay, PressingAgainWhileOpenKeepsThePictureOnScreen)
{
    open();
    int captures = app->fake_screens.captures;
    // What the screen shows now is the overlay itself: a new capture would
    // put its dimming into the picture.
    for (auto& screen : app->fake_screens.screens)
        std::fill(screen.pixels.pixels.begin(), screen.pixels.pixels.end(), std::uint8_t {99});
    std::string printed = open();
    EXPECT_NE(printed.find("Force closing overlay window\n"), std::string::npos);
    EXPECT_EQ(app->fake_screens.captures, captures);
    auto frame = stored();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.pixels[0], 10);
    EXPECT_EQ(frame->image.pixels[64 * 4], 20);

    // Once the frame has been used (a selection was saved), the next
    // opening photographs the desktop again.
    open();
    EXPECT_GT(app->fake_screens.captures, captures);
    EXPECT_EQ(stored()->image.pixels[0], 99);
}

TEST_F(Overlay, AFrozenDesktopIsShownAtOnceAndTheFrameReadFromIt)
{
    app->fake_screens.can_freeze = true;
    std::string printed = open();
    const auto& settings = app->windows["overlay"].settings;
    EXPECT_TRUE(settings.backdrop_from_frozen_screen);
    EXPECT_FALSE(app->windows["overlay"].backdrop) << "no pixel passes through the program before the window shows";
    EXPECT_EQ(app->fake_screens.captures, 0);
    EXPECT_EQ(printed, "🪟 Creating overlay at (-64, 0) size: 128x48\n"
                       "✅ Overlay window created successfully.\n");

    // The screen changes (the overlay is on it now); the frame is read from
    // the frozen copy, and the store waits for it.
    for (auto& screen : app->fake_screens.screens)
        std::fill(screen.pixels.pixels.begin(), screen.pixels.pixels.end(), std::uint8_t {99});
    testing::internal::CaptureStdout();
    EXPECT_EQ(app->run_tasks(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial full-desktop capture stored: 128x48 at origin (-64, 0)\n");
    EXPECT_EQ(app->fake_screens.thaws, 1);
    EXPECT_FALSE(app->fake_screens.frozen);
    auto frame = stored();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.pixels[0], 10);
    EXPECT_EQ(frame->image.pixels[64 * 4], 20);
}

TEST_F(Overlay, AFrozenDesktopIsReleasedWhenNoWindowOpens)
{
    app->fake_screens.can_freeze = true;
    app->refuse.insert("build");
    std::string printed = open();
    EXPECT_NE(printed.find("❌ Failed to create overlay window:"), std::string::npos);
    EXPECT_FALSE(app->fake_screens.frozen);
    EXPECT_EQ(app->run_tasks(), 0u);
}

TEST_F(Overlay, ReopeningClosesTheOldWindowFirst)
{
    open();
    std::string printed = open();
    EXPECT_NE(printed.find("Force closing overlay window\n"), std::string::npos);
    EXPECT_EQ(printed.find("Timeout"), std::string::npos);
    EXPECT_NE(printed.find("✅ Overlay window created successfully.\n"), std::string::npos);
}

TEST_F(Overlay, AnOldWindowThatStaysMeansNoNewOne)
{
    open();
    (void)stored();
    app->refuse.insert("close");
    std::string printed = open();
    EXPECT_NE(printed.find("Failed to close overlay: refused to close\n"), std::string::npos);
    EXPECT_NE(printed.find("⚠️ Timeout waiting for overlay window to be released. Proceeding anyway...\n"),
              std::string::npos);
    EXPECT_NE(printed.find("❌ Failed to create overlay window: a window with label `overlay` already exists\n"),
              std::string::npos);
    EXPECT_FALSE(stored()) << "no capture is stored without a new window";
}

TEST_F(Overlay, ScreenListFailureOpensNothing)
{
    app->fake_screens.listing_fails = true;
    EXPECT_EQ(open(), "❌ Failed to get screens: no display\n");
    EXPECT_FALSE(app->windows.count("overlay"));
    EXPECT_EQ(app->fake_screens.captures, 0);
}

TEST_F(Overlay, CaptureFailureStillOpensTheWindowAndKeepsTheOldFrame)
{
    store.replace({{1, 1, {1, 2, 3, 4}}, 5, 6});
    app->fake_screens.screens[1].fails = true;
    std::string printed = open();
    EXPECT_NE(printed.find("✅ Overlay window created successfully.\n"), std::string::npos);
    EXPECT_NE(printed.find("❌ Failed to capture full desktop: Failed to capture screen: screen went away\n"),
              std::string::npos);
    EXPECT_TRUE(app->windows.count("overlay"));
    auto frame = stored();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->origin_x, 5);
}

TEST_F(Overlay, ForceCloseWithoutOverlayIsSilent)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ui::force_close_overlay(app).ok());
    ui::close_overlay_by_shortcut(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Overlay, ForceCloseReportsTheShellsRefusal)
{
    open();
    app->refuse.insert("close");
    testing::internal::CaptureStdout();
    auto closed = ui::force_close_overlay(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Force closing overlay window\n");
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "refused to close");
}

TEST_F(Overlay, ShortcutClosesTheOverlay)
{
    open();
    testing::internal::CaptureStdout();
    ui::close_overlay_by_shortcut(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Force closing overlay with shortcut\n");
    EXPECT_TRUE(app->windows["overlay"].closed);
}

TEST(Shortcuts, RegisteredInOrderAndTheirHandlersWork)
{
    auto app = std::make_shared<fakes::FakeApp>();
    app->manage(std::make_shared<core::FrameStore>());
    app->fake_screens.screens = {{{0, 0, 8, 8, "only"}, {8, 8, std::vector<std::uint8_t>(256, 7)}, false}};
    ui::register_shortcuts(app);
    ASSERT_EQ(app->shortcuts.size(), 2u);
    EXPECT_EQ(app->shortcuts[0].first, "Ctrl+Alt+X");
    EXPECT_EQ(app->shortcuts[1].first, "Ctrl+Shift+P");
    EXPECT_EQ(app->shortcut_actions, (std::vector<std::string> {"ForceClose", "Capture"}));
    testing::internal::CaptureStdout();
    app->shortcuts[1].second(); // capture
    app->shortcuts[0].second(); // force close
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("✅ Overlay window created successfully.\n"), std::string::npos);
    EXPECT_NE(printed.find("Force closing overlay with shortcut\n"), std::string::npos);
    EXPECT_TRUE(app->windows["overlay"].closed);
}

TEST(Shortcuts, RefusalsEndTheProgramWithTheirTexts)
{
    struct Case {
        const char* taken;
        const char* text;
        size_t registered;
    };
    for (auto c : {Case {"Ctrl+Alt+X", "Failed to register force close hotkey: HotKey already registered\n", 0},
                   Case {"Ctrl+Shift+P", "Failed to register shortcut: HotKey already registered\n", 1}}) {
        auto app = std::make_shared<fakes::FakeApp>();
        app->refuse.insert(c.taken);
        testing::internal::CaptureStderr();
        EXPECT_THROW(ui::register_shortcuts(app), fakes::FakeApp::Exited);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
        EXPECT_EQ(app->exit_status, 1);
        EXPECT_EQ(app->shortcuts.size(), c.registered) << "Ctrl+Shift+P must not be tried after Ctrl+Alt+X failed";
    }
}

} // namespace
