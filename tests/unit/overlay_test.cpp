// Opening and closing the overlay, and the shortcuts, against the fake shell.

#include "../support/fake_app.hpp"
#include "ui/overlay.hpp"
#include "ui/shortcuts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

using namespace lumivora;

namespace {

// Fixture for the overlay tests: a fake shell with two small screens, and the frame store that an
// opened overlay fills. GoogleTest builds a new fixture for each test, so fake settings such as
// `can_freeze` or `refuse` don't carry over. Work that the overlay leaves for later waits in the
// fake until a test calls `run_tasks()`, which lets a test look at the state before and after a
// frozen capture.
struct Overlay : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    core::FrameStore store;

    void SetUp() override
    {
        // Each screen is 64x48 with 4 bytes per pixel, 12288 bytes all equal to the seed, so one
        // byte is enough to tell which screen a pixel came from.
        auto screen = [](const char* name, std::int32_t x, std::uint32_t seed) {
            shell::RgbaBuffer pixels {64, 48, std::vector<std::uint8_t>(64 * 48 * 4, static_cast<std::uint8_t>(seed))};
            return fakes::FakeScreens::Screen {{x, 0, 64, 48, name}, pixels, false};
        };
        // The left screen starts at x = -64, which gives a desktop of 128x48 whose origin is
        // negative. Code that took (0, 0) as the origin would fail the position checks.
        app->fake_screens.screens = {screen("left", -64, 10), screen("right", 0, 20)};
    }

    // Returns what `create_overlay` printed. Deferred tasks are not run here, so with a frozen
    // desktop the frame is still pending when this returns.
    std::string open()
    {
        testing::internal::CaptureStdout();
        ui::create_overlay(app, store);
        return testing::internal::GetCapturedStdout();
    }

    // Takes the frame out of the store, so a second call without a new capture finds nothing.
    // Several tests use it for that effect. With a capture still pending it would wait, so
    // `run_tasks()` has to come first on the same thread.
    std::optional<core::StoredFrame> stored() { return store.take(); }

    // Changes the live screens only. A copy frozen earlier keeps its old pixels, which is how a
    // test tells the two sources apart.
    void paint_screens(std::uint8_t value)
    {
        for (auto& screen : app->fake_screens.screens)
            std::fill(screen.pixels.pixels.begin(), screen.pixels.pixels.end(), value);
    }
};

TEST_F(Overlay, OpensOverTheWholeDesktopAndStoresTheFrame)
{
    std::string printed = open();
    EXPECT_EQ(printed, "🪟 Creating overlay at (-64, 0) size: 128x48\n"
                       "✅ Overlay window created successfully.\n"
                       "Initial full-desktop capture stored: 128x48 at origin (-64, 0)\n");
    // Checked with `count` first, because `operator[]` on the map would insert an empty entry and
    // hide a missing window.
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
    // Rows of the joined picture are 128 pixels wide, so byte 64 * 4 = 256 is the first pixel of
    // column 64 in the top row, where the right screen begins.
    EXPECT_EQ(frame->image.pixels[64 * 4], 20); // right screen from column 64
    // Without a frozen screen the window shows the very frame it stores.
    const auto& backdrop = app->windows["overlay"].backdrop;
    ASSERT_TRUE(backdrop);
    EXPECT_EQ(backdrop->pixels, frame->image.pixels);
}

// The veil's expected alpha is the page's 0.65 scaled to a byte: 0.65 * 255 = 165.75, rounded to
// 166.
TEST_F(Overlay, TheWindowTakesTheInputAndLooksLikeThePage)
{
    open();
    const auto& settings = app->windows["overlay"].settings;
    EXPECT_TRUE(settings.takes_input);
    // The page's own rgba(51, 51, 51, 0.65) and its red border.
    EXPECT_EQ((std::array<int, 4> {settings.veil.r, settings.veil.g, settings.veil.b, settings.veil.a}),
              (std::array<int, 4> {51, 51, 51, 166}));
    const auto& border = settings.selection_border;
    EXPECT_EQ((std::array<int, 4> {border.r, border.g, border.b, border.a}), (std::array<int, 4> {255, 0, 0, 255}));
}

TEST_F(Overlay, PressingAgainWhileOpenKeepsThePictureOnScreen)
{
    open();
    // Kept as a baseline, so that the test needs no knowledge of how many captures one opening
    // counts.
    int captures = app->fake_screens.captures;
    // What the screen shows now is the overlay itself: a new capture would
    // put its dimming into the picture.
    for (auto& screen : app->fake_screens.screens)
        std::fill(screen.pixels.pixels.begin(), screen.pixels.pixels.end(), std::uint8_t {99});
    std::string printed = open();
    EXPECT_NE(printed.find("Force closing overlay window\n"), std::string::npos);
    EXPECT_EQ(app->fake_screens.captures, captures);
    // Besides checking the old pixels, this empties the store. That is the condition for the last
    // opening to take a new picture: with the frame still there, it would be kept again.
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

// With a frozen desktop the work splits in two: `open()` shows the window and prints two lines,
// and a queued task reads the frame later and prints the third.
TEST_F(Overlay, AFrozenDesktopIsShownAtOnceAndTheFrameReadFromIt)
{
    app->fake_screens.can_freeze = true;
    std::string printed = open();
    const auto& settings = app->windows["overlay"].settings;
    EXPECT_TRUE(settings.backdrop_from_frozen_screen);
    EXPECT_FALSE(app->windows["overlay"].backdrop) << "no pixel passes through the program before the window shows";
    // Zero even after the task has been considered pending: the window gets its backdrop from the
    // frozen screen, not from a photograph.
    EXPECT_EQ(app->fake_screens.captures, 0);
    EXPECT_EQ(printed, "🪟 Creating overlay at (-64, 0) size: 128x48\n"
                       "✅ Overlay window created successfully.\n");

    // The screen changes (the overlay is on it now); the frame is read from
    // the frozen copy, and the store waits for it.
    for (auto& screen : app->fake_screens.screens)
        std::fill(screen.pixels.pixels.begin(), screen.pixels.pixels.end(), std::uint8_t {99});
    testing::internal::CaptureStdout();
    // Exactly one task is queued. It has to run before `stored()`, which would otherwise wait on
    // this same thread for a capture that nobody performs.
    EXPECT_EQ(app->run_tasks(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial full-desktop capture stored: 128x48 at origin (-64, 0)\n");
    // The frozen copy is released once, after the frame has been read from it.
    EXPECT_EQ(app->fake_screens.thaws, 1);
    EXPECT_FALSE(app->fake_screens.frozen);
    auto frame = stored();
    ASSERT_TRUE(frame);
    // The live screens hold 99 by now, so 10 and 20 can only come from the frozen copy.
    EXPECT_EQ(frame->image.pixels[0], 10);
    EXPECT_EQ(frame->image.pixels[64 * 4], 20);
}

// The desktop is frozen before the window is built, so a failed build must undo the freeze itself.
// No task may stay queued either, since there is no window left for its frame.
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

// The refused close is reported, the wait times out, and the build is still tried; it then fails
// because the label is taken. The first frame is taken out before the second opening, so a frame
// found at the end could only have come from the opening that failed.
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

// Without a screen list there is no geometry for a window, so the opening stops before any
// capture.
TEST_F(Overlay, ScreenListFailureOpensNothing)
{
    app->fake_screens.listing_fails = true;
    EXPECT_EQ(open(), "❌ Failed to get screens: no display\n");
    EXPECT_FALSE(app->windows.count("overlay"));
    EXPECT_EQ(app->fake_screens.captures, 0);
}

// A failed capture opens no window (nothing could be saved from it) and
// leaves no frame: never an older overlay's.
TEST_F(Overlay, CaptureFailureOpensNothingAndNeverFallsBackToAnOlderFrame)
{
    // Stands for a frame left by an earlier overlay. No window is open, so it may not be reused,
    // and the failed capture has to leave the store empty instead of handing it out.
    store.replace({{1, 1, {1, 2, 3, 4}}, 5, 6});
    // One failing screen is enough to fail the whole desktop; the left one still works here.
    app->fake_screens.screens[1].fails = true;
    std::string printed = open();
    EXPECT_EQ(printed.find("✅ Overlay window created successfully."), std::string::npos);
    EXPECT_NE(printed.find("❌ Failed to capture full desktop: Failed to capture screen: screen went away\n"),
              std::string::npos);
    EXPECT_FALSE(app->windows.count("overlay"));
    EXPECT_FALSE(stored());
}

// The portal's refusal: no window, no second request, and the user is told
// why and how to be asked again.
TEST_F(Overlay, ARefusedPortalIsAskedOnceAndTheUserIsToldWhy)
{
    app->fake_screens.freeze_captures = true;
    app->fake_screens.freeze_failure = "the screenshot portal refused the request";
    std::string printed = open();
    // Runs whatever might have been deferred, so that the counts below would also show a second
    // request made from a task.
    app->run_tasks();
    EXPECT_EQ(app->fake_screens.freezes, 1);
    EXPECT_EQ(app->fake_screens.captures, 0) << "the same question asked twice";
    EXPECT_FALSE(app->windows.count("overlay"));
    EXPECT_FALSE(stored());
    EXPECT_NE(printed.find("❌ Failed to capture full desktop: Failed to capture screen: the screenshot portal refused"),
              std::string::npos)
        << printed;
    ASSERT_EQ(app->notifications.size(), 1u);
    EXPECT_EQ(app->notifications[0].summary, "Screenshot failed");
    EXPECT_NE(app->notifications[0].body.find("did not allow Lumivista to take screenshots"), std::string::npos);
    EXPECT_NE(app->notifications[0].body.find("DeletePermission screenshot screenshot"), std::string::npos);
}

// Covers both capture paths in one test. The first opening fails while photographing and leaves no
// window; the second one opens its window and fails later, in the task. Each must add one
// notification, two in total.
TEST_F(Overlay, EveryFailedCaptureIsNotifiedWithItsReason)
{
    // Photographed before the window (no freeze), and read from a frozen
    // copy after the window opened.
    app->fake_screens.screens[1].fails = true;
    open();
    // Cleared before the second opening, so that the failure there comes from the frozen copy
    // alone.
    app->fake_screens.screens[1].fails = false;
    app->fake_screens.can_freeze = true;
    open();
    // Set after `open()`, because the frozen copy is what the queued task reads and it exists only
    // once the desktop has been frozen.
    app->fake_screens.frozen_screens[0].fails = true;
    app->run_tasks();
    ASSERT_EQ(app->notifications.size(), 2u);
    for (const auto& shown : app->notifications) {
        EXPECT_EQ(shown.summary, "Screenshot failed");
        EXPECT_NE(shown.body.find("screen went away"), std::string::npos) << shown.body;
        // A failed capture has no file to show, so a click on the notification opens nothing.
        EXPECT_TRUE(shown.open_on_click.empty());
    }
}

TEST_F(Overlay, AFrozenCaptureThatFailsClosesItsWindowAndStoresNothing)
{
    app->fake_screens.can_freeze = true;
    store.replace({{1, 1, {1, 2, 3, 4}}, 5, 6});
    open();
    ASSERT_TRUE(app->windows.count("overlay"));
    // The window is already up at this point; only the read that follows it fails.
    app->fake_screens.frozen_screens[0].fails = true;
    testing::internal::CaptureStdout();
    app->run_tasks();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("❌ Failed to capture full desktop:"), std::string::npos);
    // The fake keeps the entry of a closed window and marks it, so the test looks at `closed` and
    // not at whether the entry exists.
    EXPECT_TRUE(app->windows["overlay"].closed) << "no window may stay up with nothing to save";
    EXPECT_FALSE(stored());
}

// Cancelled (closed by the shortcut) and opened again over a changed screen:
// the new overlay shows and stores the screen as it is now.
TEST_F(Overlay, ACancelledOverlaysFrameIsNeverReused)
{
    // Both passes must end with 77. In the frozen pass the task runs before the close, so a
    // finished frame of 10s is in the store when the overlay is cancelled, and the close has to
    // drop it.
    for (bool frozen : {false, true}) {
        app->fake_screens.can_freeze = frozen;
        paint_screens(10);
        open();
        app->run_tasks();
        ui::close_overlay_by_shortcut(app);
        // Removes the closed window's entry, so the next `open()` is a fresh opening and not a
        // press while the overlay is still up, which would keep the old picture.
        app->windows.erase("overlay");
        paint_screens(77);
        open();
        app->run_tasks();
        auto frame = stored();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->image.pixels[0], 77) << (frozen ? "frozen" : "photographed");
        // Only the photographed overlay receives its backdrop as pixels; a frozen one has none to
        // compare.
        if (!frozen) {
            EXPECT_EQ(app->windows["overlay"].backdrop->pixels[0], 77);
        }
        // Leaves no window behind for the next pass.
        app->windows.erase("overlay");
    }
}

// The capture of a frozen desktop runs on a worker while a selection may
// already ask for its frame on another thread: the request waits for it.
TEST_F(Overlay, ASelectionMadeWhileTheFrozenCaptureRunsGetsItsFrame)
{
    app->fake_screens.can_freeze = true;
    open();
    std::optional<core::StoredFrame> taken;
    // The two threads may start in either order. If `take()` comes first it waits for the pending
    // capture; if the worker is first, the frame is already there. This works because `open()` has
    // announced the capture before either thread exists.
    std::thread selection([&] { taken = store.take(); });
    std::thread worker([&] { app->run_tasks(); });
    worker.join();
    // `taken` is written on the selection thread without a lock, so it may be read only after this
    // join.
    selection.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->image.pixels[0], 10);
    EXPECT_EQ(taken->image.pixels[64 * 4], 20);
}

// Captures are ordered by the ticket from `begin()`, not by when they finish. Here the second
// finishes with 2, then the first arrives late with 1 and is ignored, and discarding the first
// ticket leaves the newer frame alone, so `take()` gives 2.
TEST(FrameStore, ALateCaptureNeverReplacesANewerOne)
{
    core::FrameStore store;
    auto first = store.begin();
    auto second = store.begin();
    store.finish(second, core::StoredFrame {{1, 1, {2, 2, 2, 255}}, 0, 0});
    store.finish(first, core::StoredFrame {{1, 1, {1, 1, 1, 255}}, 0, 0});
    store.discard(first);
    auto frame = store.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.pixels[0], 2);
    EXPECT_FALSE(store.take()) << "a frame is used once";

    // `replace` stores a frame at once and returns its ticket. As this ticket is the current one,
    // `discard` does remove the frame, unlike the stale ticket above.
    auto third = store.replace({{1, 1, {3, 3, 3, 255}}, 0, 0});
    store.discard(third);
    EXPECT_FALSE(store.take()) << "a closed overlay's frame is dropped";
}

TEST(FrameStore, ReadersWaitForThePendingCaptureOnRealThreads)
{
    core::FrameStore store;
    // Taken before any reader starts, so each of them finds a capture pending. Without it a reader
    // could find an empty store and return at once.
    auto ticket = store.begin();
    // Sized up front: each thread keeps a reference to its own slot, which a growing vector would
    // invalidate. Separate slots also need no lock.
    std::vector<std::optional<core::StoredFrame>> seen(4);
    std::vector<std::thread> readers;
    // The readers use `copy()`, which leaves the frame in the store. With `take()` only one of the
    // four would get it.
    for (auto& slot : seen)
        readers.emplace_back([&store, &slot] { slot = store.copy(); });
    std::thread capture([&] { store.finish(ticket, core::StoredFrame {{1, 1, {9, 8, 7, 255}}, 3, 4}); });
    capture.join();
    for (auto& reader : readers)
        reader.join();
    for (auto& frame : seen) {
        ASSERT_TRUE(frame) << "a reader missed the capture it waited for";
        EXPECT_EQ(frame->origin_x, 3);
    }
}

TEST_F(Overlay, ForceCloseWithoutOverlayIsSilent)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ui::force_close_overlay(app).ok());
    ui::close_overlay_by_shortcut(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The announcement is printed before the close is tried, and the refusal goes back to the caller
// as an error. Printing that error is the caller's part, as `create_overlay` does.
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
    // `register_shortcuts` gets only the app, so the capture handler has to find the frame store
    // among the objects the app manages.
    app->manage(std::make_shared<core::FrameStore>());
    // One screen of 8x8 pixels, hence 8 * 8 * 4 = 256 bytes.
    app->fake_screens.screens = {{{0, 0, 8, 8, "only"}, {8, 8, std::vector<std::uint8_t>(256, 7)}, false}};
    ui::register_shortcuts(app);
    ASSERT_EQ(app->shortcuts.size(), 3u);
    EXPECT_EQ(app->shortcuts[0].first, "Ctrl+Alt+X");
    EXPECT_EQ(app->shortcuts[1].first, "Ctrl+Shift+P");
    EXPECT_EQ(app->shortcuts[2].first, "Ctrl+Shift+E");
    EXPECT_EQ(app->shortcut_actions, (std::vector<std::string> {"ForceClose", "Capture", "CaptureEdit"}));
    testing::internal::CaptureStdout();
    // Capture goes first, although it is registered second: a force close with no overlay open
    // prints nothing, and the last checks would fail.
    app->shortcuts[1].second(); // capture
    app->shortcuts[0].second(); // force close
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("✅ Overlay window created successfully.\n"), std::string::npos);
    EXPECT_NE(printed.find("Force closing overlay with shortcut\n"), std::string::npos);
    EXPECT_TRUE(app->windows["overlay"].closed);
}

// The edit key is optional. Its refusal is printed to standard output and the two other shortcuts
// stay registered, whereas a refusal of either of those ends the program.
TEST(Shortcuts, ATakenEditKeyIsSaidAndTheProgramGoesOn)
{
    auto app = std::make_shared<fakes::FakeApp>();
    app->refuse.insert("Ctrl+Shift+E");
    testing::internal::CaptureStdout();
    ui::register_shortcuts(app);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("The Capture and Edit shortcut Ctrl+Shift+E cannot be used: HotKey already registered\n"),
              std::string::npos)
        << printed;
    EXPECT_FALSE(app->exit_status.has_value());
    EXPECT_EQ(app->shortcut_actions, (std::vector<std::string> {"ForceClose", "Capture"}));
}

TEST(Shortcuts, RefusalsEndTheProgramWithTheirTexts)
{
    struct Case {
        const char* taken;
        const char* text;
        // Shortcuts registered before the refused one: none when the first key is taken, one when
        // the second is.
        size_t registered;
    };
    for (auto c : {Case {"Ctrl+Alt+X", "Failed to register force close hotkey: HotKey already registered\n", 0},
                   Case {"Ctrl+Shift+P", "Failed to register shortcut: HotKey already registered\n", 1}}) {
        auto app = std::make_shared<fakes::FakeApp>();
        app->refuse.insert(c.taken);
        testing::internal::CaptureStderr();
        // The fake's exit throws, so control leaves `register_shortcuts` as it would when a real
        // program ends, and the test can still look at the state.
        EXPECT_THROW(ui::register_shortcuts(app), fakes::FakeApp::Exited);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
        EXPECT_EQ(app->exit_status, 1);
        EXPECT_EQ(app->shortcuts.size(), c.registered) << "Ctrl+Shift+P must not be tried after Ctrl+Alt+X failed";
    }
}

} // namespace
