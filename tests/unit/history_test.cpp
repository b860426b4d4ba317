// The capture history: its file, the capture road recording into it, and the
// commands of the Recent Captures page, against fakes of the desktop and a
// loopback stand-in for the share server.

#include "../png/png_test_support.hpp"
#include "../support/fake_app.hpp"
#include "../support/mini_http.hpp"
#include "../support/scratch_home.hpp"

#include "api/uploader.hpp"
#include "command_registry.hpp"
#include "commands/history.hpp"
#include "commands/connection.hpp"
#include "commands/screenshot.hpp"
#include "commands/uploads.hpp"
#include "core/frame_store.hpp"
#include "core/history.hpp"
#include "core/settings.hpp"
#include "ui/history_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace lumivora;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Tests the capture history at two levels. The HistoryFile tests open the database directly and
// check order, paging, links, reopening and recovery from damage. The HistoryCommands tests send
// commands through the dispatcher, with a fake desktop and a local HTTP server, and compare the
// answers, the recorded requests, the clipboard and the printed lines. Commands and direct calls
// meet in one database under app->data_dir, so a change made by one is visible to the other.
// Server pages must be set up before the share or command that requests them.
core::HistoryEntry saved_entry(const std::string& path, std::int64_t time)
{
    core::HistoryEntry entry;
    entry.path = path;
    entry.time = time;
    entry.size = 1000 + static_cast<std::uint64_t>(time);
    entry.width = 30;
    entry.height = 20;
    entry.thumbnail = {1, 2, 3};
    return entry;
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the content.
std::vector<std::string> paths_of(const core::HistoryPage& page)
{
    std::vector<std::string> paths;
    for (const auto& entry : page.entries)
        paths.push_back(entry.path);
    return paths;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct HistoryFile : ::testing::Test {
    testsupport::ScratchHome home {"history"};
    // The `data` folder is not created here; opening or first writing the history has to make it.
    fs::path file = home.path() / "data" / "history.sqlite";
};

TEST_F(HistoryFile, NewestFirstInPagesAndKeptAcrossOpenings)
{
    {
        core::CaptureHistory history(file);
        // Inserted out of order, so the expected listing can come from the times and not from the
        // order of insertion.
        for (int i : {3, 1, 4, 0, 2})
            ASSERT_TRUE(history.record_saved(saved_entry("/shots/" + std::to_string(i) + ".png", 100 + i)).ok());
        // Two in the same second: the later one first.
        ASSERT_TRUE(history.record_saved(saved_entry("/shots/4b.png", 104)).ok());
    }
    core::CaptureHistory history(file);
    auto first = history.page(0, 4);
    ASSERT_TRUE(first.ok()) << first.error();
    // The total counts the whole history and not the page: six entries, four of them returned.
    EXPECT_EQ(first->total, 6u);
    EXPECT_EQ(paths_of(*first),
              (std::vector<std::string> {"/shots/4b.png", "/shots/4.png", "/shots/3.png", "/shots/2.png"}));
    auto rest = history.page(4, 4);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(paths_of(*rest), (std::vector<std::string> {"/shots/1.png", "/shots/0.png"}));
    // An offset equal to the total is a valid, empty page, not an error.
    auto past = history.page(6, 4);
    ASSERT_TRUE(past.ok());
    EXPECT_TRUE(past->entries.empty());
    EXPECT_EQ(past->total, 6u);

    const auto& newest = first->entries[0];
    EXPECT_EQ(newest.time, 104);
    // saved_entry() gives 1000 plus the time, so 104 becomes 1104.
    EXPECT_EQ(newest.size, 1104u);
    EXPECT_EQ(newest.width, 30u);
    EXPECT_EQ(newest.height, 20u);
    EXPECT_EQ(newest.thumbnail, (std::vector<std::uint8_t> {1, 2, 3}));
    // A healthy file must not be treated as damaged on reopening.
    EXPECT_TRUE(history.set_aside().empty());
}

TEST_F(HistoryFile, TheUploadsLinksJoinTheirCaptureWhicheverComesFirst)
{
    core::CaptureHistory history(file);
    // The upload answered before the capture's own record was written.
    ASSERT_TRUE(history.record_shared("/shots/a.png", "https://s/i/a", "https://s/i/a.png", "https://s/d/a/k").ok());
    ASSERT_TRUE(history.record_saved(saved_entry("/shots/a.png", 200)).ok());
    ASSERT_TRUE(history.record_saved(saved_entry("/shots/b.png", 201)).ok());
    ASSERT_TRUE(history.record_shared("/shots/b.png", "https://s/i/b", "https://s/i/b.png", "https://s/d/b/k").ok());

    auto page = history.page(0, 10);
    ASSERT_TRUE(page.ok());
    // Two captures and four records must end as two rows, joined by path.
    ASSERT_EQ(page->total, 2u);
    for (const auto& entry : page->entries) {
        std::string name = entry.path == "/shots/a.png" ? "a" : "b";
        // The time must be that of the saved record, even for `a`, whose row began with the links.
        EXPECT_EQ(entry.time, name == "a" ? 200 : 201);
        EXPECT_EQ(entry.link, "https://s/i/" + name);
        EXPECT_EQ(entry.image_link, "https://s/i/" + name + ".png");
        EXPECT_EQ(entry.delete_link, "https://s/d/" + name + "/k");
        EXPECT_FALSE(entry.deleted);
    }
}

TEST_F(HistoryFile, ANameUsedAgainIsANewCaptureWithoutTheOldLinks)
{
    core::CaptureHistory history(file);
    ASSERT_TRUE(history.record_saved(saved_entry("/shots/a.png", 100)).ok());
    ASSERT_TRUE(history.record_shared("/shots/a.png", "https://s/i/a", "", "https://s/d/a/k").ok());
    // The same path saved with a later time: the file now holds another picture, so the old links
    // would point to the wrong image.
    ASSERT_TRUE(history.record_saved(saved_entry("/shots/a.png", 300)).ok());
    auto page = history.page(0, 10);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->total, 1u);
    EXPECT_EQ(page->entries[0].time, 300);
    EXPECT_EQ(page->entries[0].link, "");
    EXPECT_EQ(page->entries[0].delete_link, "");
}

TEST_F(HistoryFile, MarkedDeletedAndRemovedEntriesStaySoAfterReopening)
{
    std::int64_t kept = 0, gone = 0;
    {
        core::CaptureHistory history(file);
        // The dereference relies on the record having succeeded; the id is needed after this
        // history is closed.
        kept = *history.record_saved(saved_entry("/shots/kept.png", 1));
        gone = *history.record_saved(saved_entry("/shots/gone.png", 2));
        ASSERT_TRUE(history.mark_deleted(kept).ok());
        ASSERT_TRUE(history.remove(gone).ok());
    }
    core::CaptureHistory history(file);
    auto found = history.find(kept);
    ASSERT_TRUE(found.ok());
    // There are two layers: the outer result says whether the lookup worked, the inner optional
    // whether the id exists.
    ASSERT_TRUE(found->has_value());
    EXPECT_TRUE((*found)->deleted);
    auto missing = history.find(gone);
    // An unknown id is a successful lookup with nothing in it.
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(history.page(0, 10)->total, 1u);
}

TEST_F(HistoryFile, ADamagedFileIsSetAsideAndANewOneKeepsWhatFollows)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    auto truncate_to_half = [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); };
    // The file is replaced by 8192 letters, so not even the database header is left, while the
    // halved file keeps its beginning.
    auto overwrite = [](const fs::path& path) { std::ofstream(path, std::ios::binary) << std::string(8192, 'x'); };
    for (const auto& c : std::vector<Case> {{"truncated mid-file", truncate_to_half}, {"not a database", overwrite}}) {
        SCOPED_TRACE(c.name);
        // Both cases start from an empty folder, or the second would find the file the first set
        // aside.
        fs::remove_all(file.parent_path());
        {
            // Enough entries, each with a thumbnail, for the file to span
            // many pages of both the table and its index.
            core::CaptureHistory history(file);
            // A fixed seed gives the same bytes, and so the same damage, on each run.
            std::mt19937 random(7);
            for (int i = 0; i < 400; ++i) {
                auto entry = saved_entry("/shots/" + std::to_string(i) + ".png", i);
                // 400 thumbnails of 2000 bytes make about 800,000 bytes, so half the file is cut
                // off well inside the data.
                entry.thumbnail.resize(2000);
                for (auto& byte : entry.thumbnail)
                    byte = static_cast<std::uint8_t>(random());
                ASSERT_TRUE(history.record_saved(entry).ok());
            }
        }
        // The writing history went out of scope above, so the damage is done to a closed file.
        c.damage(file);
        // Read before the history is opened again, as the reference for the copy that is set
        // aside.
        const auto damaged_bytes = file_bytes(file);

        core::CaptureHistory history(file);
        // The capture begins after construction, so the message must be printed by page(): the
        // damage is reported on first use.
        testing::internal::CaptureStdout();
        auto page = history.page(0, 10);
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(page.ok()) << page.error();
        // The fresh file starts empty; entries of the damaged one are not carried over.
        EXPECT_EQ(page->total, 0u);
        fs::path aside = history.set_aside();
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(aside.parent_path(), file.parent_path());
        EXPECT_EQ(file_bytes(aside), damaged_bytes) << "the damaged file is kept as it was";
        EXPECT_NE(printed.find("cannot be read; it was set aside as " + aside.string()), std::string::npos) << printed;

        ASSERT_TRUE(history.record_saved(saved_entry("/shots/new.png", 500)).ok());
        // A second history on the same path, opened while the first still exists, shows that the
        // record reached the file.
        core::CaptureHistory reopened(file);
        auto after = reopened.page(0, 10);
        ASSERT_TRUE(after.ok()) << after.error();
        EXPECT_EQ(paths_of(*after), std::vector<std::string> {"/shots/new.png"});
    }
}

TEST(UploadAnswerLinks, OnlyWebAddressesAreTaken)
{
    struct Case {
        const char* body;
        const char* expected;
    };
    for (auto c : std::vector<Case> {
             {R"({"url": "u", "delete_url": "https://s/d/1/k"})", "https://s/d/1/k"},
             {R"({"delete_url": "http://127.0.0.1:47800/d/1/k"})", "http://127.0.0.1:47800/d/1/k"},
             {R"({"delete_url": "file:///home/user/.ssh/id_rsa"})", ""},
             {R"j({"delete_url": "javascript:alert(1)"})j", ""},
             {R"({"delete_url": "HTTPS://s/d"})", ""},
             {R"({"delete_url": 7})", ""},
             {R"({"url": "u"})", ""},
             {R"(["https://s/d"])", ""},
             {"not json", ""},
         }) {
        EXPECT_EQ(api::upload_answer_link(c.body, "delete_url"), c.expected) << c.body;
    }
}

// Standard base64, decoded here apart from the code under test.
std::vector<std::uint8_t> from_base64(const std::string& text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        // Padding ends the data; the few bits still waiting belong to no byte and are dropped.
        if (c == '=')
            break;
        // Six bits are appended per character. Old bits are shifted out at the top of the unsigned
        // value, which does no harm because just the lowest ones are read.
        bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        count += 6;
        // For "TW" the indexes 19 and 22 give 19 * 64 + 22 = 1238 in 12 bits; four are kept back
        // and 1238 >> 4 is 77, the letter M.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

// The shared ground for command tests. send() runs a command to its end, tasks included, and the
// helpers below leave captures in the states saved, shared or unshared. `printed` gathers the
// output of send() and share(), so that a test can search what was logged.
struct HistoryCommands : ::testing::Test {
    testsupport::ScratchHome home {"history-commands"};
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    std::shared_ptr<core::FrameStore> store = std::make_shared<core::FrameStore>();
    testsupport::MiniHttp server;
    fs::path shots = home.path() / "Pictures" / "Lumivista Screenshots";

    void SetUp() override
    {
        app->data_dir = home.path() / "data" / "com.lumivora.app";
        // The commands find the store and the history through the app, so both are registered
        // before a command is sent.
        app->manage(store);
        app->manage(std::make_shared<commands::HistoryLink>());
        // Captures stay on this machine unless a test shares them itself.
        fs::create_directories(core::settings_path().parent_path());
        core::UserSettings settings;
        settings.upload_enabled = false;
        settings.show_toast = false;
        ASSERT_TRUE(core::save_user_settings(settings).ok());
    }

    std::shared_ptr<fakes::Answer> send(const char* command, json args = json::object())
    {
        auto answer = std::make_shared<fakes::Answer>();
        // The test framework allows one stdout capture at a time, so send() must not be called
        // while another capture is open.
        testing::internal::CaptureStdout();
        dispatch_command(command_table(), {command, std::move(args), nullptr, app, fakes::capture_answer(answer)});
        // Runs what the command queued, so asynchronous commands are answered too when send()
        // returns.
        app->run_tasks();
        printed += testing::internal::GetCapturedStdout();
        return answer;
    }

    json listing()
    {
        // Checks that the command resolved but returns the value either way, so a refusal reaches
        // the caller as its error text.
        auto answer = send("get_capture_history", {{"offset", 0}, {"limit", 50}});
        EXPECT_TRUE(answer->resolved) << answer->value;
        return answer->value;
    }

    // A saved capture with the share server's answer recorded, as the
    // capture road leaves it.
    fs::path shared_capture(const std::string& name)
    {
        fs::create_directories(shots);
        fs::path saved = shots / name;
        std::ofstream(saved) << "png";
        // The size is the 3 bytes of "png" written above, and the pixels serve for the thumbnail.
        commands::record_saved_capture(app, png_test::distinct_pixels(8, 6), saved, 3, 1700000000);
        // The file name without its extension becomes the server's id: abc.png gives /i/abc and
        // /d/abc/key.
        const std::string id = fs::path(name).stem().string();
        server.page("/upload", "application/json",
                    json {{"url", server.base() + "/i/" + id},
                          {"image_url", server.base() + "/i/" + id + ".png"},
                          {"delete_url", server.base() + "/d/" + id + "/key"}}
                        .dump(),
                    201);
        // Fresh settings replace those of SetUp, which had uploads turned off; just the
        // notification is switched off here.
        core::UserSettings settings;
        settings.show_toast = false;
        EXPECT_TRUE(core::save_user_settings(settings).ok());
        testing::internal::CaptureStdout();
        commands::share_capture(app, {1, 2, 3}, saved, server.base());
        // Ends the capture and drops the text, so lines printed by this share are not in
        // `printed`.
        testing::internal::GetCapturedStdout();
        return saved;
    }

    // A capture saved and recorded but not yet shared, with no notification
    // shown when it is.
    fs::path unshared_capture(const std::string& name, const std::string& bytes, std::int64_t time)
    {
        fs::create_directories(shots);
        fs::path saved = shots / name;
        std::ofstream(saved, std::ios::binary) << bytes;
        // Unlike shared_capture(), the caller chooses the content and the time, and the share is
        // left to a later call.
        commands::record_saved_capture(app, png_test::distinct_pixels(4, 4), saved, bytes.size(), time);
        core::UserSettings settings;
        settings.show_toast = false;
        EXPECT_TRUE(core::save_user_settings(settings).ok());
        return saved;
    }

    // The capture road's share, its printed lines kept with the others.
    void share(const fs::path& saved, std::vector<std::uint8_t> png)
    {
        testing::internal::CaptureStdout();
        commands::share_capture(app, std::move(png), saved, server.base());
        printed += testing::internal::GetCapturedStdout();
    }

    std::string printed;
};

TEST_F(HistoryCommands, ACaptureIsListedWithAThumbnailOfItsPixels)
{
    // Cells of 2 × 2 pixels of one colour each: halved, each cell is one
    // thumbnail pixel of exactly that colour.
    const std::uint32_t width = 480, height = 270;
    // The frame is larger than the region and zero outside it, so a crop at the wrong offset would
    // bring foreign pixels into the thumbnail.
    shell::RgbaBuffer frame {600, 400, std::vector<std::uint8_t>(600 * 400 * 4)};
    std::mt19937 random(3);
    std::vector<std::uint8_t> cells(size_t(width / 2) * (height / 2) * 4);
    // Every fourth byte is the alpha, kept at 255, so the halving cannot be affected by
    // transparency.
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    // Paints the cells into the frame, shifted by (40, 50). Pixel (5, 3) of the region takes cell
    // 1 * 240 + 2 = 242 and lands at frame pixel 53 * 600 + 45 = 31845.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            std::copy_n(&cells[(size_t(y / 2) * (width / 2) + x / 2) * 4], 4,
                        &frame.pixels[(size_t(y + 50) * frame.width + x + 40) * 4]);
    store->replace({frame, 0, 0});

    // The corner is the same (40, 50) used for painting, so region and cells line up.
    auto captured = send("capture_selected_region", {{"x", 40}, {"y", 50}, {"width", width}, {"height", height}});
    ASSERT_TRUE(captured->resolved) << captured->value;

    json list = listing();
    ASSERT_EQ(list["total"], 1);
    const json& entry = list["entries"][0];
    ASSERT_EQ(shots.string(), fs::path(entry["path"].get<std::string>()).parent_path().string());
    // The size must be that of the encoded file on disk, not of the raw pixels.
    EXPECT_EQ(entry["size"], fs::file_size(entry["path"].get<std::string>()));
    EXPECT_EQ(entry["width"], width);
    EXPECT_EQ(entry["height"], height);
    EXPECT_EQ(entry["link"], "");
    EXPECT_EQ(entry["can_delete"], false);
    EXPECT_EQ(entry["file_exists"], true);
    // The answer says whether deleting is possible but does not carry the link itself.
    EXPECT_FALSE(entry.contains("delete_link"));
    const std::string prefix = "data:image/png;base64,";
    std::string thumbnail = entry["thumbnail"];
    ASSERT_EQ(thumbnail.rfind(prefix, 0), 0u);
    auto decoded = png_test::decode_with_libpng(from_base64(thumbnail.substr(prefix.size())));
    ASSERT_TRUE(decoded.ok) << decoded.message;
    ASSERT_EQ(decoded.width, commands::thumbnail_width);
    ASSERT_EQ(decoded.height, commands::thumbnail_height);
    // 480 by 270 halves to 240 by 135, so both vectors have the same length and can be compared
    // whole.
    EXPECT_EQ(decoded.rgba, cells) << "each thumbnail pixel is its cell's colour";
}

TEST_F(HistoryCommands, LinksAreRecordedCopiedAndDeleteFromServerUsesTheDeleteLink)
{
    fs::path saved = shared_capture("abc.png");
    // The server answers a successful delete with 204 and no body.
    server.page("/d/abc/key", "text/plain", "", 204);
    json entry = listing()["entries"][0];
    EXPECT_EQ(entry["link"], server.base() + "/i/abc");
    EXPECT_EQ(entry["image_link"], server.base() + "/i/abc.png");
    EXPECT_EQ(entry["can_delete"], true);
    EXPECT_FALSE(entry.contains("delete_link")) << "the page never sees the delete link";
    const json id = {{"id", entry["id"]}};

    // Sharing may have put a link there already, so it is emptied to make sure that the command
    // sets it.
    app->clipboard.clear();
    auto copied = send("copy_capture_link", id);
    ASSERT_TRUE(copied->resolved) << copied->value;
    EXPECT_EQ(app->clipboard, server.base() + "/i/abc");

    auto deleted = send("delete_capture_upload", id);
    ASSERT_TRUE(deleted->resolved) << deleted->value;
    EXPECT_EQ(deleted->value["deleted"], true);
    EXPECT_EQ(deleted->value["can_delete"], false);
    // Counts matching requests anew on each call, so it can be compared before and after the
    // second delete.
    auto deletes = [&] {
        int count = 0;
        for (const auto& request : server.recorded())
            count += request.method == "DELETE" && request.path == "/d/abc/key";
        return count;
    };
    EXPECT_EQ(deletes(), 1);
    // The listing is asked again, which shows that the state was stored and not just returned in
    // the answer.
    EXPECT_EQ(listing()["entries"][0]["deleted"], true);

    // Again: nothing more is asked of the server.
    auto again = send("delete_capture_upload", id);
    // Repeating the delete succeeds, because what was asked for is already so.
    EXPECT_TRUE(again->resolved);
    EXPECT_EQ(deletes(), 1);
    // A deleted link is not copied nor opened; the file's address is copied.
    send("copy_capture_link", id);
    EXPECT_EQ(app->clipboard, commands::file_url(saved));
    auto opened = send("open_capture_link", id);
    EXPECT_FALSE(opened->resolved);
    EXPECT_EQ(opened->value, "This capture was deleted from the server");
}

TEST_F(HistoryCommands, LinksThatAreNotWebAddressesKeptByAnOlderVersionAreNeverHandedOn)
{
    // An older version kept whatever link the server answered with.
    fs::create_directories(shots);
    fs::path saved = shots / "old.png";
    std::ofstream(saved) << "png";
    commands::record_saved_capture(app, png_test::distinct_pixels(8, 6), saved, 3, 1700000000);
    auto history = commands::capture_history(app);
    ASSERT_TRUE(history);
    // Written straight into the history, since going through a server answer would filter these
    // links before they were stored.
    ASSERT_TRUE(history
                    ->record_shared(saved.string(), "javascript:alert(document.cookie)", "file:///etc/passwd",
                                    server.base() + "/d/old/key")
                    .ok());

    json entry = listing()["entries"][0];
    // The stored links are filtered again on the way out, so rows already in the database are
    // covered too.
    EXPECT_EQ(entry["link"], "");
    EXPECT_EQ(entry["image_link"], "");
    EXPECT_EQ(entry["can_delete"], true) << "a web delete link still deletes the public image";
    const json id = {{"id", entry["id"]}};
    app->clipboard.clear();
    auto copied = send("copy_capture_link", id);
    ASSERT_TRUE(copied->resolved) << copied->value;
    // Without a usable web link the copy command falls back to the address of the file.
    EXPECT_EQ(app->clipboard, commands::file_url(saved));
    auto opened = send("open_capture_link", id);
    EXPECT_FALSE(opened->resolved);
    // The refusal has to come before the desktop is asked to open something.
    EXPECT_TRUE(app->opened.empty());
}

TEST_F(HistoryCommands, DeleteFromServerAnswers)
{
    struct Case {
        int status;
        bool resolved;
        const char* text; // the refusal
    };
    for (auto c : std::vector<Case> {
             {404, true, ""}, // gone already: the link no longer works, as asked
             {503, false, "The server HOST did not delete it: 503 Service Unavailable"},
             {403, false, "The server HOST did not delete it: 403 Forbidden"},
         }) {
        SCOPED_TRACE(c.status);
        // Each status gets its own capture and delete path, so a page set for one case cannot
        // answer another.
        std::string name = "s" + std::to_string(c.status) + ".png";
        shared_capture(name);
        server.page("/d/s" + std::to_string(c.status) + "/key", "text/plain", "", c.status);
        json entry = listing()["entries"][0];
        // These captures share one time, so the newest comes first by being recorded last; this
        // makes sure that the right entry is tested.
        ASSERT_EQ(entry["name"], name);
        auto answer = send("delete_capture_upload", {{"id", entry["id"]}});
        EXPECT_EQ(answer->resolved, c.resolved) << answer->value;
        if (!c.resolved) {
            std::string expected = c.text;
            expected.replace(expected.find("HOST"), 4, server.base().substr(std::string("http://").size()));
            EXPECT_EQ(answer->value, expected);
        }
        // After a refusal the entry stays undeleted, so the user can try again.
        EXPECT_EQ(listing()["entries"][0]["deleted"], c.resolved);
    }
}

TEST_F(HistoryCommands, AServerThatIsGoneLeavesTheEntryAsItWas)
{
    fs::create_directories(shots);
    fs::path saved = shots / "x.png";
    std::ofstream(saved) << "png";
    commands::record_saved_capture(app, png_test::distinct_pixels(4, 4), saved, 3, 1);
    // Recorded directly: the address is one where nothing is expected to listen, so no share could
    // have produced the link.
    commands::record_shared_capture(app, saved, "http://127.0.0.1:1/i/x", "", "http://127.0.0.1:1/d/x/key");
    json entry = listing()["entries"][0];
    auto answer = send("delete_capture_upload", {{"id", entry["id"]}});
    ASSERT_FALSE(answer->resolved);
    // Only the beginning is compared, since the reason after it comes from the network layer.
    EXPECT_EQ(answer->value.get<std::string>().rfind("The server 127.0.0.1:1 could not be reached: ", 0), 0u)
        << answer->value;
    // A failed delete must leave the link in place, or the public image could no longer be removed
    // from here.
    EXPECT_EQ(listing()["entries"][0]["can_delete"], true);
}

// The delete link's path is its key: whatever becomes of a delete (refused,
// unreachable, done, asked twice), and whatever the other commands answer,
// neither the page's answers nor the printed log carry it; they name the
// server and the status.
TEST_F(HistoryCommands, TheDeleteLinksKeyIsNeverShownNorPrinted)
{
    // A distinctive text that occurs nowhere else, so finding it in an answer or the log means
    // that it came from a delete link.
    const std::string key = "k3y-5ecret-7c1d";
    fs::create_directories(shots);
    struct Case {
        std::string delete_link;
        int status; // 0: nobody answers
        std::string refusal_start;
    };
    const std::string host = server.base().substr(std::string("http://").size());
    // The key appears in the path, in the query and in the user part of the address, and the cases
    // cover an answer of failure, no connection and success.
    std::vector<Case> cases {
        {server.base() + "/d/refused/" + key, 500, "The server " + host + " did not delete it: 500"},
        {server.base() + "/d/forbidden/" + key + "?again=" + key, 403,
         "The server " + host + " did not delete it: 403"},
        {"http://127.0.0.1:1/d/gone/" + key, 0, "The server 127.0.0.1:1 could not be reached: "},
        {"http://user:" + key + "@127.0.0.1:1/d/" + key, 0, "The server 127.0.0.1:1 could not be reached: "},
        {server.base() + "/d/done/" + key, 204, ""},
    };
    std::vector<json> answers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.delete_link);
        fs::path saved = shots / ("k" + std::to_string(i) + ".png");
        std::ofstream(saved) << "png";
        // Rising times put the capture just recorded at the top of the listing, where it is picked
        // up below.
        commands::record_saved_capture(app, png_test::distinct_pixels(4, 4), saved, 3, 10 + i);
        commands::record_shared_capture(app, saved, server.base() + "/i/k" + std::to_string(i), "", c.delete_link);
        if (c.status)
            server.page(c.delete_link.substr(server.base().size(), c.delete_link.find('?') - server.base().size()),
                        "text/plain", "", c.status);
        json entry = listing()["entries"][0];
        ASSERT_EQ(entry["name"], saved.filename().string());
        const json id = {{"id", entry["id"]}};
        // The second round asks again after a failure and, in the last case, after a success.
        for (int twice = 0; twice < 2; ++twice) {
            auto answer = send("delete_capture_upload", id);
            answers.push_back(answer->value);
            if (c.refusal_start.empty()) {
                EXPECT_TRUE(answer->resolved) << answer->value;
            } else {
                ASSERT_FALSE(answer->resolved);
                EXPECT_EQ(answer->value.get<std::string>().rfind(c.refusal_start, 0), 0u) << answer->value;
            }
        }
        // These may succeed or be refused; it is only their text that counts here.
        for (const char* command : {"copy_capture_link", "open_capture_link", "open_capture_file", "show_capture_file"})
            answers.push_back(send(command, id)->value);
        answers.push_back(listing());
    }
    // The dumped JSON is searched whole, so the key would be found in nested fields as well.
    for (const json& answer : answers)
        EXPECT_EQ(answer.dump().find(key), std::string::npos) << answer;
    EXPECT_EQ(printed.find(key), std::string::npos) << printed;
    // The log names host and status, which keeps a failure traceable without the link.
    EXPECT_NE(printed.find("The delete link at " + host + " answered 500 Internal Server Error\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("The delete link at 127.0.0.1:1 could not be reached: "), std::string::npos) << printed;
}

// An open Recent Captures window is told of every change to the history,
// so that it can show it; with none open, nothing is sent anywhere.
TEST_F(HistoryCommands, AnOpenRecentCapturesWindowIsToldOfEveryChange)
{
    // Shared before the window exists, so its changes must not appear among the events below.
    fs::path first = shared_capture("before.png");
    ASSERT_TRUE(app->build_window(ui::history_window_settings()).ok());
    // Copies the events under the app's lock, so the comparison works on a list that cannot change
    // meanwhile.
    auto events = [&] {
        std::lock_guard lock(app->mutex);
        return app->windows.at("history").events;
    };
    ASSERT_TRUE(events().empty());

    fs::path saved = shared_capture("e1.png");
    json entry = listing()["entries"][0];
    ASSERT_EQ(entry["name"], "e1.png");
    server.page("/d/e1/key", "text/plain", "", 204);
    send("delete_capture_upload", {{"id", entry["id"]}});
    // An unknown id changes nothing, so no event for it may appear in the expected list.
    send("delete_capture_upload", {{"id", 999999}});
    send("remove_capture", {{"id", entry["id"]}});
    using Event = std::pair<std::string, std::string>;
    const std::string id = std::to_string(entry["id"].get<std::int64_t>());
    // The order is part of the check: recorded, pending, shared, deleted, removed. The pending and
    // shared events carry no id.
    EXPECT_EQ(events(), (std::vector<Event> {
                            {"history-changed", R"({"change":"recorded","id":)" + id + "}"},
                            // Noted as pending before it is sent, then its links.
                            {"history-changed", R"({"change":"pending"})"},
                            {"history-changed", R"({"change":"shared"})"},
                            {"history-changed", R"({"change":"deleted","id":)" + id + "}"},
                            {"history-changed", R"({"change":"removed","id":)" + id + "}"},
                        }));
    (void)first;
    (void)saved;
}

TEST_F(HistoryCommands, FileActionsAndRemovalKeepTheFile)
{
    fs::create_directories(shots);
    fs::path saved = shots / "screenshot_1.png";
    std::ofstream(saved) << "png";
    commands::record_saved_capture(app, png_test::distinct_pixels(4, 4), saved, 3, 1);
    const json id = {{"id", listing()["entries"][0]["id"]}};

    EXPECT_TRUE(send("open_capture_file", id)->resolved);
    EXPECT_TRUE(send("show_capture_file", id)->resolved);
    // The fake notes calls in order with a prefix, so this also tells opening the file from
    // showing it.
    EXPECT_EQ(app->opened, (std::vector<std::string> {"file:" + saved.string(), "show:" + saved.string()}));
    // Not uploaded: the file's address is the link to copy, and there is no
    // web page to open.
    send("copy_capture_link", id);
    EXPECT_EQ(app->clipboard, commands::file_url(saved));
    // A different text from that of a deleted upload, so the user learns why there is no page.
    EXPECT_EQ(send("open_capture_link", id)->value, "This capture was not uploaded");

    // The entry keeps its old path, so the file now counts as missing although its content still
    // exists.
    fs::rename(saved, shots / "renamed.png");
    auto missing = send("open_capture_file", id);
    EXPECT_FALSE(missing->resolved);
    EXPECT_EQ(missing->value, "The file is no longer there: " + saved.string());
    // Its folder is still shown.
    EXPECT_TRUE(send("show_capture_file", id)->resolved);
    EXPECT_EQ(app->opened.back(), shots.string());
    // Put back so that the check after the removal looks at the original path.
    fs::rename(shots / "renamed.png", saved);

    EXPECT_TRUE(send("remove_capture", id)->resolved);
    EXPECT_EQ(listing()["total"], 0);
    EXPECT_TRUE(fs::exists(saved)) << "removing from the history leaves the file";
    auto gone = send("copy_capture_link", id);
    EXPECT_FALSE(gone->resolved);
    // The id is still the one read at the start; commands on a removed entry are refused rather
    // than acting on another.
    EXPECT_EQ(gone->value, "This capture is no longer in the history");
}

TEST_F(HistoryCommands, AHistoryThatCannotBeWrittenNeverStopsACapture)
{
    // The data folder's place is taken by a file: no history can be kept.
    fs::create_directories(app->data_dir.parent_path());
    // A plain file where a folder is needed makes creating the database fail, even for a user whom
    // permissions would not stop.
    std::ofstream(app->data_dir) << "not a folder";
    store->replace({png_test::distinct_pixels(64, 64), 0, 0});
    auto captured = send("capture_selected_region", {{"x", 0}, {"y", 0}, {"width", 32}, {"height", 32}});
    ASSERT_TRUE(captured->resolved) << captured->value;
    // With uploads off, the answer is the local address of the saved file.
    EXPECT_EQ(captured->value.get<std::string>().rfind("file://", 0), 0u);
    EXPECT_EQ(app->clipboard, captured->value) << "the capture road went on to the end";
    EXPECT_NE(printed.find("The capture was not added to the history: "), std::string::npos) << printed;
    auto list = send("get_capture_history", {{"offset", 0}, {"limit", 10}});
    // Listing has no such fallback: the page is told that there is no history.
    EXPECT_FALSE(list->resolved);
}

} // namespace

namespace {

// An upload whose answer never came (the program ended, or the server asked
// it to wait) is in the history with its key; the next run sends it again
// under that key, and the history then has its links.
TEST_F(HistoryCommands, AnUploadLeftPendingIsSentAgainUnderItsKeyByTheNextRun)
{
    fs::path saved = unshared_capture("screenshot_20.png", "the png bytes", 1700000100);
    server.page("/upload", "application/json", R"({"error": "busy"})", 503);
    // The bytes passed here differ from those in the file, which later tells apart a resend from
    // memory and one from disk.
    share(saved, {9});
    json entry = listing()["entries"][0];
    EXPECT_EQ(entry["link"], "");
    // 503 is a temporary refusal, so the upload stays pending instead of failing for good.
    EXPECT_EQ(entry["upload_pending"], true);
    auto history = commands::capture_history(app);
    auto pending = history->pending_uploads();
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 1u);
    // Copied out because the same key is expected in the request of the next run.
    const std::string key = (*pending)[0].key;
    // Noting it again keeps the key the server may have stored it under.
    EXPECT_EQ(*history->add_pending_upload(saved.string(), "another"), key);

    // The program ends before the pause is over; the next run has its own
    // queue and history over the same folder.
    auto next = std::make_shared<fakes::FakeApp>();
    // The same data folder is the one link between the two runs; queue, clipboard and server
    // connection are separate.
    next->data_dir = app->data_dir;
    next->manage(std::make_shared<commands::HistoryLink>());
    next->manage(std::make_shared<commands::BackendLink>(server.base()));
    server.page("/api/connect", "application/json", R"({"token_id": "t"})");
    auto queue = std::make_shared<commands::UploadQueue>();
    next->manage(queue);
    const std::string id = "pending20";
    server.page("/upload", "application/json",
                json {{"url", server.base() + "/i/" + id}, {"delete_url", server.base() + "/d/" + id + "/key"}}.dump(),
                200);
    // The server also recorded the failed first attempt, so requests are counted from here.
    const std::size_t before = server.recorded().size();
    testing::internal::CaptureStdout();
    queue->resume(next);
    printed += testing::internal::GetCapturedStdout();
    auto requests = server.recorded();
    // Two requests: the connection to the server first, then the upload.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().path, "/upload");
    // With the same key a server that did store the first attempt can recognise the repeat and
    // avoid a second copy.
    EXPECT_EQ(requests.back().header("Idempotency-Key"), key);
    EXPECT_NE(requests.back().body.find("the png bytes"), std::string::npos) << "read again from the saved file";
    EXPECT_EQ(next->clipboard, "") << "the clipboard has moved on since the capture";

    // Read through the first app, so the links written by the next run must have reached the
    // shared file.
    entry = listing()["entries"][0];
    EXPECT_EQ(entry["link"], server.base() + "/i/" + id);
    EXPECT_EQ(entry["can_delete"], true);
    EXPECT_EQ(entry["upload_pending"], false);
    EXPECT_TRUE(history->pending_uploads()->empty());

    // A capture removed from the history while its upload is pending is
    // not sent at the next start.
    ASSERT_TRUE(history->add_pending_upload(saved.string(), "0123456789abcdef").ok());
    ASSERT_TRUE(send("remove_capture", {{"id", entry["id"]}})->resolved);
    // Removing an entry also has to drop its pending upload, which was added just above.
    EXPECT_TRUE(history->pending_uploads()->empty());
}

TEST_F(HistoryCommands, RetryUploadSendsACaptureThatWasNotUploaded)
{
    fs::path saved = unshared_capture("screenshot_21.png", "png", 1700000200);
    // Refused for good: nothing waits, the entry is not uploaded.
    server.page("/upload", "application/json", R"({"error": "no"})", 500);
    share(saved, {1});
    json entry = listing()["entries"][0];
    EXPECT_EQ(entry["link"], "");
    EXPECT_EQ(entry["upload_pending"], false);
    // No retry is scheduled after the 500, in contrast to the 503 and 429 of the neighbouring
    // tests.
    EXPECT_TRUE(app->delayed.empty());

    // Retrying by hand needs a server connection, which was not registered for the first share.
    app->manage(std::make_shared<commands::BackendLink>(server.base()));
    server.page("/api/connect", "application/json", R"({"token_id": "t"})");
    server.page("/upload", "application/json",
                json {{"url", server.base() + "/i/r21"}, {"delete_url", server.base() + "/d/r21/key"}}.dump(), 201);
    auto answer = send("retry_capture_upload", {{"id", entry["id"]}});
    ASSERT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(answer->value["link"], server.base() + "/i/r21") << "the entry as it is now";
    EXPECT_EQ(answer->value["can_delete"], true);
    entry = listing()["entries"][0];
    EXPECT_EQ(entry["link"], server.base() + "/i/r21");
    EXPECT_EQ(entry["can_delete"], true);
    // A retry asked for by the user does put the link on the clipboard, unlike the resend at the
    // next start.
    EXPECT_EQ(app->clipboard, server.base() + "/i/r21");
    EXPECT_TRUE(app->opened.empty()) << "sent again at the user's word: no browser";

    // Uploaded: there is nothing to send again.
    auto again = send("retry_capture_upload", {{"id", entry["id"]}});
    EXPECT_FALSE(again->resolved);
    // The entry has its link by now, so a second upload would make another public copy.
    EXPECT_EQ(again->value, "This capture is uploaded already");
}

TEST_F(HistoryCommands, RetryUploadCutsAPauseShortAndThePauseThenSendsNothing)
{
    fs::path saved = unshared_capture("screenshot_22.png", "png", 1700000300);
    app->manage(std::make_shared<commands::UploadQueue>());
    // The first upload gets this answer and the following ones the page set next, so the order of
    // the two attempts decides the result.
    server.page_once("/upload", "application/json", R"({"error": "busy"})", 429, "Retry-After: 600");
    server.page("/upload", "application/json",
                json {{"url", server.base() + "/i/r22"}, {"delete_url", server.base() + "/d/r22/key"}}.dump(), 201);
    share(saved, {1});
    ASSERT_EQ(app->delayed.size(), 1u);
    // The 600 seconds of Retry-After become 600000 milliseconds.
    EXPECT_EQ(app->delayed[0].first.count(), 600000);
    json entry = listing()["entries"][0];
    EXPECT_EQ(entry["upload_pending"], true);

    // The user does not wait ten minutes: the capture goes now, under its key.
    auto answer = send("retry_capture_upload", {{"id", entry["id"]}});
    ASSERT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(answer->value["link"], server.base() + "/i/r22");
    // Collects the keys in order of arrival, leaving out requests for other paths.
    std::vector<std::string> keys;
    for (const auto& request : server.recorded())
        if (request.path == "/upload")
            keys.push_back(request.header("Idempotency-Key"));
    ASSERT_EQ(keys.size(), 2u);
    // Equal keys show that the manual retry continued the waiting upload and did not start a new
    // one.
    EXPECT_EQ(keys[0], keys[1]);

    // The pause's end finds nothing left to send.
    app->fire_delayed();
    // Firing the delay only queues its work, so the tasks have to be run before the requests are
    // counted.
    testing::internal::CaptureStdout();
    app->run_tasks();
    printed += testing::internal::GetCapturedStdout();
    // Still the two uploads from before: the pause must notice that its capture has already gone
    // out.
    EXPECT_EQ(server.recorded().size(), 2u);
}

} // namespace
