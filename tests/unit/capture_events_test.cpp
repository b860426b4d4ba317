// What a capture tells the session (the signals scripts wait on), in order,
// against the fake shell: a capture saved, cancelled, copied from the editor,
// closed by other means, an upload that fails and a link that comes late.

#include "../support/fake_app.hpp"
#include "../support/mini_http.hpp"
#include "../support/scratch_home.hpp"

#include "command_registry.hpp"
#include "commands/screenshot.hpp"
#include "commands/uploads.hpp"
#include "core/settings.hpp"
#include "ui/overlay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace lumivora;
using nlohmann::json;
namespace fs = std::filesystem;
using Event = shell::CaptureEvent;

namespace {

// Drives overlays and commands against a fake app and reads back the events it recorded. The
// helpers that capture stdout must not be called while a capture is already open, since GoogleTest
// allows one stdout capturer at a time.
struct CaptureEvents : ::testing::Test {
    testsupport::ScratchHome home {"capture-events"};
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    std::shared_ptr<core::FrameStore> store = std::make_shared<core::FrameStore>();

    void SetUp() override
    {
        app->data_dir = home.path() / "data";
        app->manage(store);
        // Four bytes per pixel: 64 * 48 * 4 = 12288, matching the size of the screen rectangle
        // below. A buffer of another size would no longer describe that screen.
        shell::RgbaBuffer pixels {64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 7)};
        app->fake_screens.screens = {{{0, 0, 64, 48, "screen"}, pixels, false}};
    }

    // Writes the settings to disk, so call it before the action that should see them. The ASSERT
    // leaves only this helper on failure; the calling test would still run on.
    void uploads(bool enabled)
    {
        fs::create_directories(core::settings_path().parent_path());
        core::UserSettings settings;
        settings.upload_enabled = enabled;
        settings.show_toast = false;
        ASSERT_TRUE(core::save_user_settings(settings).ok());
    }

    // Sends the page's requests in order, then runs what they left to do.
    std::vector<std::shared_ptr<fakes::Answer>> send(std::vector<std::pair<const char*, json>> requests)
    {
        std::vector<std::shared_ptr<fakes::Answer>> answers;
        testing::internal::CaptureStdout();
        for (auto& [command, args] : requests) {
            answers.push_back(std::make_shared<fakes::Answer>());
            // Each request is dispatched before the queued tasks run, so a later command can
            // arrive while an earlier one's deferred work is pending. Answers keep the order of
            // the requests: answers[1] belongs to the second.
            dispatch_command(command_table(), {command, args, nullptr, app, fakes::capture_answer(answers.back())});
        }
        app->run_tasks();
        testing::internal::GetCapturedStdout();
        return answers;
    }

    void open(ui::OverlayMode mode = ui::OverlayMode::capture)
    {
        testing::internal::CaptureStdout();
        ui::create_overlay(app, mode);
        app->run_tasks();
        testing::internal::GetCapturedStdout();
    }

    std::vector<Event> events()
    {
        // The copy is made under the lock, so callers compare a snapshot that later events cannot
        // change.
        std::lock_guard lock(app->mutex);
        return app->events;
    }
};

TEST_F(CaptureEvents, ACaptureSavedTellsTheFileTheOverlaysCloseAndTheLink)
{
    uploads(false);
    open();
    // As the page does it: the selection, then at once its own close.
    auto answers = send({{"capture_selected_region", {{"x", 4}, {"y", 2}, {"width", 20}, {"height", 10}}},
                         {"close_overlay", {{"how", "saved"}}}});
    ASSERT_TRUE(answers[0]->resolved) << answers[0]->value;
    ASSERT_TRUE(answers[1]->resolved) << answers[1]->value;
    auto seen = events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], Event::overlay_shown());
    // The close is told before the file, although the selection was sent first. Swapping these two
    // would change what a waiting script sees.
    EXPECT_EQ(seen[1], Event::overlay_closed(shell::OverlayEnd::saved));
    EXPECT_EQ(seen[1].detail, "saved");
    EXPECT_EQ(seen[2].kind, Event::Kind::file_saved);
    EXPECT_TRUE(fs::is_regular_file(seen[2].detail)) << seen[2].detail;
    EXPECT_EQ(commands::file_url(seen[2].detail), answers[0]->value.get<std::string>());
    // With uploads off, the link is the saved file's own URL, and the same text reaches the page's
    // answer and the clipboard.
    EXPECT_EQ(seen[3], Event::link_shared(commands::file_url(seen[2].detail)));
    EXPECT_EQ(app->clipboard, seen[3].detail);
}

TEST_F(CaptureEvents, ACaptureCancelledSavesNothingAndASecondCloseTellsNothing)
{
    open();
    auto answers = send({{"close_overlay", {{"how", "cancelled"}}}, {"close_overlay", {{"how", "cancelled"}}}});
    EXPECT_TRUE(answers[0]->resolved);
    EXPECT_TRUE(answers[1]->resolved) << "no overlay is no failure";
    EXPECT_EQ(events(),
              (std::vector<Event> {Event::overlay_shown(), Event::overlay_closed(shell::OverlayEnd::cancelled)}));
    EXPECT_EQ(Event::overlay_closed(shell::OverlayEnd::cancelled).detail, "cancelled");

    // A close the page cannot name is refused, and the overlay stays.
    open();
    answers = send({{"close_overlay", {{"how", "exploded"}}}});
    EXPECT_FALSE(answers[0]->resolved);
    EXPECT_TRUE(app->get_window(ui::overlay_label));
    // Three events: shown and cancelled from the first overlay, shown from the second. The refused
    // close adds none.
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(CaptureEvents, EveryOtherWayAnOverlayEndsIsToldByItsName)
{
    // One way to end an overlay, with the events expected after the first overlay_shown.
    struct Case {
        const char* name;
        std::function<void()> end;
        std::vector<Event> after_shown;
    };
    for (auto& c : std::vector<Case> {
             {"the page's force close",
              [&] {
                  send({{"force_close_overlay", json::object()}});
              },
              {Event::overlay_closed(shell::OverlayEnd::force_closed)}},
             {"the shortcut",
              [&] {
                  testing::internal::CaptureStdout();
                  ui::close_overlay_by_shortcut(app);
                  testing::internal::GetCapturedStdout();
              },
              {Event::overlay_closed(shell::OverlayEnd::force_closed)}},
             {"a new overlay",
              [&] { open(); },
              {Event::overlay_closed(shell::OverlayEnd::replaced), Event::overlay_shown()}},
         }) {
        SCOPED_TRACE(c.name);
        app->events.clear();
        // Leaves no live overlay from an earlier case; otherwise the open below would count as a
        // replacement and tell an extra event first.
        for (auto& [label, window] : app->windows)
            window.closed = true;
        open();
        c.end();
        // For the replacement case this builds shown, replaced, shown: the old overlay's end comes
        // before the new one's start.
        std::vector<Event> expected {Event::overlay_shown()};
        expected.insert(expected.end(), c.after_shown.begin(), c.after_shown.end());
        EXPECT_EQ(events(), expected);
    }
    EXPECT_EQ(shell::overlay_end_name(shell::OverlayEnd::force_closed), "force-closed");
    EXPECT_EQ(shell::overlay_end_name(shell::OverlayEnd::auto_closed), "auto-closed");
    EXPECT_EQ(shell::overlay_end_name(shell::OverlayEnd::replaced), "replaced");
}

TEST_F(CaptureEvents, AFrozenCaptureThatFailsTellsWhyAndClosesAsFailed)
{
    app->fake_screens.can_freeze = true;
    app->fake_screens.screens[0].fails = true;
    open();
    auto seen = events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], Event::overlay_shown());
    EXPECT_EQ(seen[1].kind, Event::Kind::capture_failed);
    // Looks for the fake screen's own message inside the detail, so any wording around it may
    // change.
    EXPECT_NE(seen[1].detail.find("screen went away"), std::string::npos) << seen[1].detail;
    EXPECT_EQ(seen[2], Event::overlay_closed(shell::OverlayEnd::failed));
}

TEST_F(CaptureEvents, TheEditorsCopyAndDoneCloseAsCopiedAndSaved)
{
    uploads(false);
    for (const char* button : {"copy", "done"}) {
        SCOPED_TRACE(button);
        // Both buttons share one app, so the copy round's events must go before the done round is
        // counted.
        app->events.clear();
        open(ui::OverlayMode::edit);
        auto editor = app->windows.at(ui::overlay_label).settings.editor;
        ASSERT_TRUE(editor);
        testing::internal::CaptureStdout();
        // A region has to be selected before the button is pressed; this one lies within the 64 by
        // 48 screen.
        editor->begin({4, 4, 16, 12});
        editor->toolbar_pressed(button);
        app->run_tasks();
        testing::internal::GetCapturedStdout();
        auto seen = events();
        if (std::string(button) == "copy") {
            EXPECT_EQ(seen,
                      (std::vector<Event> {Event::overlay_shown(), Event::overlay_closed(shell::OverlayEnd::copied)}));
            EXPECT_FALSE(app->clipboard_png.empty());
        } else {
            ASSERT_EQ(seen.size(), 4u);
            // Here the file is told before the close, the reverse of the page's capture above,
            // where the close arrives first.
            EXPECT_EQ(seen[1].kind, Event::Kind::file_saved);
            EXPECT_EQ(seen[2], Event::overlay_closed(shell::OverlayEnd::saved));
            EXPECT_EQ(seen[3], Event::link_shared(commands::file_url(seen[1].detail)));
        }
    }
}

// Adds a local HTTP server and a file already on disk, so uploads are tested without an overlay.
struct UploadEvents : CaptureEvents {
    testsupport::MiniHttp server;
    fs::path saved;

    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base one must be called by hand to
        // prepare the app.
        CaptureEvents::SetUp();
        fs::create_directories(home.path() / "shots");
        saved = home.path() / "shots" / "screenshot_1.png";
        // One byte is enough, as these tests check the upload's outcome and never decode the
        // picture.
        std::ofstream(saved, std::ios::binary) << '\x01';
        app->manage(std::make_shared<commands::UploadQueue>());
    }

    // Runs no queued tasks afterwards, so the events the tests read next must already be recorded
    // when share_capture returns.
    void share()
    {
        testing::internal::CaptureStdout();
        commands::share_capture(app, {1}, saved, server.base());
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(UploadEvents, AnUploadThatFailsTellsTheReasonAndNoLink)
{
    server.page("/upload", "application/json", R"({"error": "nope"})", 500);
    share();
    // The reason comes from the HTTP status line, not from the "nope" in the response body.
    EXPECT_EQ(events(),
              (std::vector<Event> {Event::capture_failed("Upload failed with status: 500 Internal Server Error")}));
    EXPECT_EQ(app->clipboard, commands::file_url(saved)) << "the file's address, as before";
}

TEST_F(UploadEvents, ALinkThatComesLateIsToldWhenItComes)
{
    // The first request gets 429 and the retry gets the 201 page, so one share passes through both
    // the wait and the success.
    server.page_once("/upload", "application/json", R"({"error": "too many uploads"})", 429, "Retry-After: 3");
    server.page("/upload", "application/json", R"({"url": "https://share.example/late"})", 201);
    share();
    EXPECT_TRUE(events().empty()) << "a wait is neither a link nor a failure";
    ASSERT_EQ(app->delayed.size(), 1u);
    testing::internal::CaptureStdout();
    // Fires the postponed retry by hand instead of waiting out the three seconds; run_tasks then
    // finishes whatever it queued.
    app->fire_delayed();
    app->run_tasks();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(events(), (std::vector<Event> {Event::link_shared("https://share.example/late")}));
}

} // namespace
