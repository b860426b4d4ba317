// The capture modes beside the drag: a click picks the window under the
// pointer, Enter the monitor under it, and the tray's delayed capture counts
// down before the overlay opens; against the fake shell.

#include "../support/fake_app.hpp"

#include "command_registry.hpp"
#include "core/overlay_targets.hpp"
#include "ui/delayed_capture.hpp"
#include "ui/overlay.hpp"
#include "ui/system_tray.hpp"

#include <gtest/gtest.h>

using namespace lumivora;
using nlohmann::json;

namespace {

TEST(OverlayTargets, TopmostWindowClippedToTheDesktopAndTheMonitorUnderThePoint)
{
    core::OverlayTargets targets;
    // Two monitors side by side, the left one taller; the desktop's bounds
    // are their bounding box.
    std::vector<shell::ScreenInfo> monitors {{-1280, 0, 1280, 1024, "left"}, {0, 0, 1920, 1080, "right"}};
    core::DesktopBounds bounds {-1280, 0, 3200, 1080};
    targets.set(bounds, monitors,
                {
                    {100, 100, 400, 300},    // topmost
                    {50, 50, 800, 600},      // under it
                    {1800, 900, 400, 400},   // reaches past the desktop's right and bottom edges
                    {-2000, -500, 600, 400}, // wholly outside
                    {-1400, -20, 300, 200},  // past the left and top edges
                });
    EXPECT_EQ(targets.windows(), (std::vector<shell::DesktopRect> {{100, 100, 400, 300},
                                                                   {50, 50, 800, 600},
                                                                   {1800, 900, 120, 180},
                                                                   {-1280, 0, 180, 180}}));
    struct Case {
        std::int32_t x, y;
        std::optional<shell::DesktopRect> window, monitor;
    };
    for (auto c : std::vector<Case> {
             {150, 150, shell::DesktopRect {100, 100, 400, 300}, shell::DesktopRect {0, 0, 1920, 1080}},
             {499, 399, shell::DesktopRect {100, 100, 400, 300}, shell::DesktopRect {0, 0, 1920, 1080}},
             {500, 399, shell::DesktopRect {50, 50, 800, 600}, shell::DesktopRect {0, 0, 1920, 1080}},
             {60, 60, shell::DesktopRect {50, 50, 800, 600}, shell::DesktopRect {0, 0, 1920, 1080}},
             {1900, 1000, shell::DesktopRect {1800, 900, 120, 180}, shell::DesktopRect {0, 0, 1920, 1080}},
             {-1, 0, shell::DesktopRect {}, shell::DesktopRect {-1280, 0, 1280, 1024}},
             {-1200, 10, shell::DesktopRect {-1280, 0, 180, 180}, shell::DesktopRect {-1280, 0, 1280, 1024}},
             // Below the shorter monitor: no monitor, no window.
             {-100, 1050, std::nullopt, std::nullopt},
             {3000, 10, std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        auto window = targets.window_at(c.x, c.y);
        if (c.window && c.window->width == 0)
            EXPECT_FALSE(window.has_value());
        else
            EXPECT_EQ(window, c.window);
        EXPECT_EQ(targets.monitor_at(c.x, c.y), c.monitor);
    }
}

struct Modes : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    std::shared_ptr<core::FrameStore> store = std::make_shared<core::FrameStore>();
    std::shared_ptr<core::OverlayTargets> targets = std::make_shared<core::OverlayTargets>();

    void SetUp() override
    {
        app->manage(store);
        app->manage(targets);
        shell::RgbaBuffer pixels {64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 9)};
        app->fake_screens.screens
            = {{{-64, 0, 64, 48, "left"}, pixels, false}, {{0, 0, 64, 48, "right"}, pixels, false}};
        app->fake_screens.windows = {{10, 5, 30, 20}, {-70, -10, 40, 30}};
    }

    json send(const char* command, json args)
    {
        auto answer = std::make_shared<fakes::Answer>();
        dispatch_command(command_table(), {command, std::move(args), nullptr, app, fakes::capture_answer(answer)});
        app->run_tasks();
        EXPECT_TRUE(answer->resolved) << answer->value;
        return answer->value;
    }

    void open()
    {
        testing::internal::CaptureStdout();
        ui::create_overlay(app, *store);
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(Modes, TheOverlayShowsTheWindowsAsTheyWereAndThePageAsksWhatAPointPicks)
{
    open();
    ASSERT_TRUE(app->windows.count("overlay"));
    // Clipped to the desktop: the second window reached past its left and top.
    EXPECT_EQ(app->windows["overlay"].settings.pick_targets,
              (std::vector<shell::DesktopRect> {{10, 5, 30, 20}, {-64, 0, 34, 20}}));
    EXPECT_EQ(send("overlay_window_at", {{"x", 12}, {"y", 6}}),
              (json {{"x", 10}, {"y", 5}, {"width", 30}, {"height", 20}}));
    EXPECT_EQ(send("overlay_window_at", {{"x", 50}, {"y", 40}}), json(nullptr));
    EXPECT_EQ(send("overlay_monitor_at", {{"x", -1}, {"y", 47}}),
              (json {{"x", -64}, {"y", 0}, {"width", 64}, {"height", 48}}));
    EXPECT_EQ(send("overlay_monitor_at", {{"x", 64}, {"y", 0}}), json(nullptr));

    // A window that appears later is not in the picture the overlay shows,
    // until the next overlay.
    app->fake_screens.windows.insert(app->fake_screens.windows.begin(), shell::DesktopRect {0, 0, 64, 48});
    EXPECT_EQ(send("overlay_window_at", {{"x", 12}, {"y", 6}})["width"], 30);
    app->windows["overlay"].closed = true;
    open();
    EXPECT_EQ(send("overlay_window_at", {{"x", 12}, {"y", 6}})["width"], 64);
}

TEST_F(Modes, DelayedCaptureCountsDownThenOpensTheOverlayWithoutTheCountdown)
{
    ui::handle_tray_event(app, {shell::TrayEventKind::MenuItemClick, "delayed_capture"});
    ASSERT_TRUE(app->windows.count("countdown"));
    const auto& countdown = app->windows["countdown"];
    EXPECT_FALSE(countdown.closed);
    EXPECT_EQ(countdown.settings.page, "screens/countdown.html?seconds=3");
    EXPECT_FALSE(countdown.settings.focused) << "the user keeps working in their own window";
    EXPECT_TRUE(countdown.settings.always_on_top);
    EXPECT_FALSE(app->windows.count("overlay"));
    // The countdown goes shortly before the overlay comes, at 3 s.
    // Counted from the click: what building the window took is already gone.
    ASSERT_EQ(app->delayed.size(), 2u);
    EXPECT_GT(app->delayed[0].first, std::chrono::milliseconds(2500));
    EXPECT_LE(app->delayed[0].first, std::chrono::milliseconds(2750));
    EXPECT_GT(app->delayed[1].first, std::chrono::milliseconds(2750));
    EXPECT_LE(app->delayed[1].first, std::chrono::milliseconds(3000));
    EXPECT_EQ(app->delayed[1].first - app->delayed[0].first, std::chrono::milliseconds(250));

    // Asked again while counting: nothing more is started.
    ui::handle_tray_event(app, {shell::TrayEventKind::MenuItemClick, "delayed_capture"});
    EXPECT_EQ(app->delayed.size(), 2u);

    // In their order: first the countdown goes, then the overlay comes.
    auto delayed = std::move(app->delayed);
    app->delayed.clear();
    delayed[0].second();
    EXPECT_TRUE(app->windows["countdown"].closed);
    EXPECT_FALSE(app->windows.count("overlay"));
    testing::internal::CaptureStdout();
    delayed[1].second();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app->windows.count("overlay"));
    EXPECT_FALSE(app->windows["overlay"].closed);
}

TEST_F(Modes, TheTrayOffersTheDelayAndTheHistory)
{
    auto tray = ui::build_system_tray();
    std::vector<std::string> ids;
    for (const auto& item : tray.menu)
        ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string> {"take_screenshot", "capture_and_edit", "delayed_capture", "",
                                              "recent_captures", "home", "settings", "quit"}));
    ui::handle_tray_event(app, {shell::TrayEventKind::MenuItemClick, "recent_captures"});
    ASSERT_TRUE(app->windows.count("history"));
    EXPECT_EQ(app->windows["history"].settings.page, "screens/history.html");
    EXPECT_EQ(app->windows["history"].settings.title, "Recent Captures");
    // Opened again: the same window, focused.
    ui::handle_tray_event(app, {shell::TrayEventKind::MenuItemClick, "recent_captures"});
    EXPECT_TRUE(app->windows["history"].focused);
}

} // namespace
