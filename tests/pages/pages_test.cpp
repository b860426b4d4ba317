// The app's pages in the WebKit engine the app uses, under a private Xvfb: the
// settings page, the debug view, the account pages and the theme every page
// takes from the stored settings. The shell runs once with harness pages
// added to the app's assets; each harness loads a real page in a same-origin
// frame, acts on it and reports what it saw. Commands reach a recording
// handler that scripts the capture road and hands the settings commands to
// the real dispatcher (unless a harness scripted a refusal); the pages'
// message boxes are observed through the shell's dialog hook; the account
// server is a loopback fake.

#include "../support/mini_http.hpp"
#include "../support/xvfb_server.hpp"

#include "app_config.hpp"
#include "build_settings.hpp"
#include "command_registry.hpp"
#include "commands/history.hpp"
#include "core/history.hpp"
#include "core/png_encoder.hpp"
#include "core/settings.hpp"
#include "shell/builder.hpp"
#include "shell/gtk/script_dialogs.hpp"
#include "ui/settings_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace harness_pages {
// Runs the app's pages once in the real web engine and then lets the tests judge what was
// recorded. Environment::SetUp prepares a scratch home, a history and three loopback servers, then
// runs the shell; a spawned task, scenario, opens the harness windows one after another. Their
// commands arrive at handle, which logs each call, answers helper and scripted ones itself and
// passes the rest to the app's dispatcher. Results gather in globals under one mutex, and the
// tests read them after the run. The order of the harnesses matters, since they share one settings
// file.
extern const shell::AssetTable asset_table;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The process id keeps two runs on one machine out of each other's folder.
const fs::path scratch = fs::temp_directory_path() / ("lumivora-pages-" + std::to_string(::getpid()));

// One command as it reached handle. The label is that of the asking window, empty if there was
// none, and separates the calls of pages that use the same command.
struct Call {
    std::string label;
    std::string command;
    json args;
};

// Guards the containers below, which the command handler, the dialog hook and the scenario task
// all touch while the shell runs. It is not recursive, so a holder must not call has_report,
// report, calls_of or the scripted_ helpers.
std::mutex mutex;
std::vector<Call> calls;
// Keyed by the name a harness gives itself; a second report under the same name replaces the
// first.
std::map<std::string, json> reports;
std::vector<shell::gtk::ScriptDialog> dialogs;
std::deque<bool> confirm_answers;
// One queue for each command. An entry is used up by one call, after which the command is handled
// as usual again.
std::map<std::string, std::deque<std::string>> scripted_rejections;
// Answers a harness scripted for a command, given instead of running it.
std::map<std::string, std::deque<json>> scripted_answers;
// Points at a local of SetUp, so it is valid only while the shell runs; handle uses it without a
// null check.
testsupport::MiniHttp* account_server = nullptr;

// What was seen of the settings window while it was open, since it is closed long before the tests
// run. The defaults describe a window that never opened and so fail the test.
struct WindowFacts {
    bool built = false;
    std::string title;
    shell::PhysicalSize size;
    bool visible = false;
    bool single_after_second_open = false;
};
WindowFacts settings_window;
// Filled for harnesses that press their page's own close button. Looking up a label that was never
// entered gives false, so a missing result fails too.
std::map<std::string, bool> closed_by_page;
// Failures of the scenario, which runs outside any test, are collected here and reported together
// by the first test.
std::vector<std::string> timeouts;

// Polls every 20 ms until the condition holds or the limit has passed. A timeout is noted under
// the given name and returned as false, so the scenario goes on to the next harness. The caller
// must not hold the mutex: the conditions used here may lock it, and the timeout path does.
template <typename Condition>
bool wait_until(Condition condition, const std::string& what, std::chrono::seconds limit = std::chrono::seconds(60))
{
    // A steady clock, so that setting the machine's time neither shortens nor stretches the wait.
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            std::lock_guard lock(mutex);
            timeouts.push_back(what);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool has_report(const std::string& page)
{
    std::lock_guard lock(mutex);
    return reports.count(page) > 0;
}

std::optional<std::string> scripted_rejection(const std::string& command)
{
    std::lock_guard lock(mutex);
    // Indexing leaves an empty queue behind for a command nobody scripted, which reads as nothing
    // scripted.
    auto& queue = scripted_rejections[command];
    if (queue.empty())
        return std::nullopt;
    std::string rejection = queue.front();
    queue.pop_front();
    return rejection;
}

// Works like scripted_rejection but for answers. The handler asks for a refusal first, so with
// both queued for a command the refusal is given before the answer.
std::optional<json> scripted_answer(const std::string& command)
{
    std::lock_guard lock(mutex);
    auto& queue = scripted_answers[command];
    if (queue.empty())
        return std::nullopt;
    json answer = queue.front();
    queue.pop_front();
    return answer;
}

bool write_settings_file(const std::string& text)
{
    std::error_code error;
    // A harness may have removed the folder, and opening a stream does not create one.
    fs::create_directories(lumivora::core::settings_path().parent_path(), error);
    std::ofstream out(lumivora::core::settings_path(), std::ios::binary | std::ios::trunc);
    out << text;
    return !error && out.good();
}

// The tests compare this object whole, so another member here would have to be added to their
// expected boxes too.
json dialog_json(const shell::gtk::ScriptDialog& dialog)
{
    return {{"label", dialog.label}, {"kind", dialog.kind}, {"message", dialog.message}};
}

// The harnesses' helper commands, then the app's commands: the capture road
// is scripted, everything else goes to the real dispatcher.
void handle(shell::InvokeRequest request)
{
    // A request without a window gets an empty label.
    const std::string label = request.window ? request.window->label() : "";
    const std::string& command = request.command;
    {
        // The inner block releases the mutex before the branches, as several of them lock it
        // again. Logging comes first, so commands that are refused or answered from a script are
        // on record as well.
        std::lock_guard lock(mutex);
        calls.push_back({label, command, request.args});
    }
    const json& args = request.args;

    if (command == "report") {
        std::lock_guard lock(mutex);
        // The arguments are const, so indexing requires "results" to be there; a harness must send
        // it with each report.
        reports[args.value("page", "")] = args["results"];
        request.responder.resolve(nullptr);
    } else if (command == "next_dialog") {
        // The index counts the boxes of the asking window only.
        std::size_t index = args.value("index", 0u);
        // The box may take up to ten seconds to appear, so the wait runs on a task of its own
        // instead of holding up the handler. The request is captured by value, which keeps its
        // responder usable after handle has returned.
        request.app->spawn([request, index, label] {
            auto nth = [&]() -> std::optional<shell::gtk::ScriptDialog> {
                std::lock_guard lock(mutex);
                // Counts matching boxes only. With boxes from windows A, B and A, index 1 asked by
                // A skips B's and finds the third.
                std::size_t seen = 0;
                for (const auto& dialog : dialogs)
                    if (dialog.label == label && seen++ == index)
                        return dialog;
                return std::nullopt;
            };
            if (wait_until([&] { return nth().has_value(); }, label + " message box " + std::to_string(index),
                           std::chrono::seconds(10)))
                request.responder.resolve(dialog_json(*nth()));
            else
                request.responder.reject("no message box was shown");
        });
    } else if (command == "answer_confirm") {
        std::lock_guard lock(mutex);
        // The dialog hook takes its answer the moment a box opens, so a harness has to queue one
        // before it makes the page ask.
        confirm_answers.push_back(args.value("value", false));
        request.responder.resolve(nullptr);
    } else if (command == "script") {
        // A "resolve" member queues an answer, and without it the "reject" text is queued as a
        // refusal. The three capture road commands further down look at refusals only, so an
        // answer scripted for them would stay in its queue.
        std::lock_guard lock(mutex);
        if (args.contains("resolve"))
            scripted_answers[args.value("command", "")].push_back(args["resolve"]);
        else
            scripted_rejections[args.value("command", "")].push_back(args.value("reject", ""));
        request.responder.resolve(nullptr);
    } else if (command == "calls") {
        // Gives a page the arguments of its own window's calls, oldest first, so two windows using
        // one command do not see each other's.
        json seen = json::array();
        std::lock_guard lock(mutex);
        for (const Call& call : calls)
            if (call.label == label && call.command == args.value("command", ""))
                seen.push_back(call.args);
        request.responder.resolve(seen);
    } else if (command == "history_change") {
        // A capture recorded through the capture road's own call, and the
        // upload of another deleted, while the page is open.
        std::ofstream(scratch / "shots" / "screenshot_new.png") << "png";
        // Four bytes a pixel: 32 × 18 × 4 = 2304.
        shell::RgbaBuffer picture {32, 18, std::vector<std::uint8_t>(32 * 18 * 4, 90)};
        // The time, 1700000500, is later than that of the last prepared entry, 1700000119, so this
        // capture belongs at the top of the list.
        lumivora::commands::record_saved_capture(request.app, picture, scratch / "shots" / "screenshot_new.png", 3,
                                                 1700000500);
        auto history = lumivora::commands::capture_history(request.app);
        // With no history at hand a failed result takes the page's place, so the single test of
        // page below covers both cases. A limit of 200 takes in all of the roughly 120 entries.
        auto page = history ? history->page(0, 200) : shell::Result<lumivora::core::HistoryPage>(shell::fail("none"));
        // Stays false when no entry has the wanted file name, so the harness hears of a refusal
        // instead of waiting for a change that cannot come.
        bool marked = false;
        if (page)
            for (const auto& entry : page->entries)
                if (fs::path(entry.path).filename() == "screenshot_" + args.value("delete", "") + ".png")
                    marked = history->mark_deleted(entry.id).ok();
        if (marked)
            request.responder.resolve(nullptr);
        else
            request.responder.reject("the history could not be changed");
    } else if (command == "settings_file") {
        std::ifstream in(lumivora::core::settings_path(), std::ios::binary);
        // A missing file is answered with null and an empty one with an empty string, so the tests
        // can tell "not written" from "written empty".
        if (!in)
            request.responder.resolve(nullptr);
        else
            request.responder.resolve(std::string(std::istreambuf_iterator<char>(in), {}));
    } else if (command == "autostart_file") {
        // The desktop's start-at-login entry for this app, if there is one.
        std::ifstream in(scratch / "config" / "autostart" / (std::string(lumivora::app_identifier) + ".desktop"),
                         std::ios::binary);
        if (!in)
            request.responder.resolve(nullptr);
        else
            request.responder.resolve(std::string(std::istreambuf_iterator<char>(in), {}));
    } else if (command == "write_settings_file") {
        if (write_settings_file(args.value("text", "")))
            request.responder.resolve(nullptr);
        else
            request.responder.reject("the settings file could not be written");
    } else if (command == "remove_settings_folder") {
        std::error_code ignored;
        // Used to make a save fail: without its folder the settings file cannot be written.
        fs::remove_all(lumivora::core::settings_path().parent_path(), ignored);
        request.responder.resolve(nullptr);
    } else if (command == "settings_folder_exists") {
        request.responder.resolve(fs::exists(lumivora::core::settings_path().parent_path()));
    } else if (command == "account_answer") {
        // Sets what the fake account server will say for a path from now on, with status 200
        // unless the harness names another.
        account_server->page(args.value("path", ""), args.value("type", ""), args.value("body", ""),
                             args.value("status", 200));
        request.responder.resolve(nullptr);
    } else if (command == "account_requests") {
        // Lists the requests so far, which lets a harness show that an action sent none by
        // comparing before and after.
        json seen = json::array();
        for (const auto& r : account_server->recorded())
            seen.push_back({{"method", r.method}, {"path", r.path}});
        request.responder.resolve(seen);
    } else if (command == "capture_selected_region" || command == "force_close_overlay" || command == "start_drag") {
        // These three do not reach the real dispatcher: the harness gets its scripted refusal or a
        // fixed answer, so no screen is captured and no window is dragged.
        std::optional<std::string> rejection = scripted_rejection(command);
        if (rejection)
            request.responder.reject(*rejection);
        else if (command == "capture_selected_region")
            request.responder.resolve("file:///tmp/Lumivista%20Screenshots/screenshot_1.png");
        else
            request.responder.resolve(nullptr);
    } else if (auto rejection = scripted_rejection(command)) {
        request.responder.reject(*rejection);
    } else if (auto answer = scripted_answer(command)) {
        request.responder.resolve(*answer);
    } else {
        // The request is moved away here, and command and args are references into it, so nothing
        // may read them after this call.
        lumivora::command_dispatcher(std::move(request));
    }
}

// Records a message box and answers it with the oldest queued answer, or false when none is
// queued. The kind is not looked at, so an alert shown in between would use up an answer meant for
// a confirm box; queue it right before the question.
bool observe_dialog(const shell::gtk::ScriptDialog& dialog)
{
    std::lock_guard lock(mutex);
    dialogs.push_back(dialog);
    if (confirm_answers.empty())
        return false;
    bool answer = confirm_answers.front();
    confirm_answers.pop_front();
    return answer;
}

shell::WindowSettings harness_window(const std::string& label, const std::string& page)
{
    shell::WindowSettings settings;
    // Calls, boxes and window lookups are all filed under this label, so each harness needs one of
    // its own.
    settings.label = label;
    settings.page = page;
    settings.title = label;
    settings.width = 820;
    settings.height = 640;
    return settings;
}

// Runs one harness window until it has reported; a harness that ends by
// pressing its page's close button must take its window with it.
void run_harness(const shell::AppHandle& app, const std::string& label, const std::string& page,
                 const std::string& report, bool closes_itself)
{
    auto built = app->build_window(harness_window(label, page));
    // A window that could not be built is noted with its reason and the remaining harnesses still
    // run; the first test then fails with that text.
    if (!built) {
        std::lock_guard lock(mutex);
        timeouts.push_back("building " + label + ": " + built.error());
        return;
    }
    // The result is not needed: a harness that is late is already noted, and its window is closed
    // below like any other.
    wait_until([&] { return has_report(report); }, "the " + report + " report", std::chrono::seconds(120));
    if (closes_itself) {
        // Waited for before the close further down. Closing the window from here first would hide
        // a close button that does nothing.
        bool gone = wait_until([&] { return app->get_window(label) == nullptr; }, label + " to close",
                               std::chrono::seconds(20));
        std::lock_guard lock(mutex);
        closed_by_page[label] = gone;
    }
    if (auto window = app->get_window(label))
        (void)window->close();
    // The next harness starts only after this wait, because the harnesses share the settings file
    // and the account server's answers.
    wait_until([&] { return app->get_window(label) == nullptr; }, label + " to be gone", std::chrono::seconds(20));
}

void scenario(const shell::AppHandle& app, const std::string& foreign_base)
{
    // The hidden debug window's page loads the first time the window is
    // shown, and runs its diagnostics from then on.
    if (auto debug = app->get_window("lumivora-debug"))
        (void)debug->show();
    // The call in the log proves that the page loaded and its script ran, which the window's being
    // visible would not show.
    wait_until(
        [] {
            std::lock_guard lock(mutex);
            for (const Call& call : calls)
                if (call.label == "lumivora-debug" && call.command == "_test_invoke_availability")
                    return true;
            return false;
        },
        "the hidden debug window's diagnostics");

    // The settings window as the tray item opens it.
    lumivora::ui::open_settings_window(app);
    // The second call stands for a user choosing the item again while the window is open.
    lumivora::ui::open_settings_window(app);
    if (auto window = app->get_window("settings")) {
        settings_window.built = true;
        // Each getter can fail, so its result is tested before it is read; a failure leaves an
        // empty title, a zero size or false, and the window test then reports it.
        settings_window.title = window->title().ok() ? *window->title() : "";
        settings_window.size = window->inner_size().ok() ? *window->inner_size() : shell::PhysicalSize {};
        settings_window.visible = window->is_visible().ok() && *window->is_visible();
        // Building must fail here, because the open window already uses the label.
        settings_window.single_after_second_open = !app->build_window(lumivora::ui::settings_window_settings()).ok();
        (void)window->close();
        wait_until([&] { return app->get_window("settings") == nullptr; }, "the settings window to close");
    }

    // The account pages' light look is checked with the file as the
    // environment wrote it; the settings harness then stores a dark theme,
    // and the theme harness writes its own records.
    run_harness(app, "debug-harness", "test/debug_harness.html?foreign=" + foreign_base, "debug", false);
    run_harness(app, "account-harness", "test/account_harness.html", "account", true);
    run_harness(app, "settings-harness", "test/settings_harness.html", "settings", true);
    run_harness(app, "history-harness", "test/history_harness.html", "history", false);
    run_harness(app, "theme-harness", "test/theme_harness.html", "theme", false);

    // Closed only after the last harness, so the app still has this window in the gaps where one
    // harness is gone and the next is not yet built.
    if (auto debug = app->get_window("lumivora-debug"))
        (void)debug->close();
}

// Its region 1, 2, 3, 4 must appear nowhere in the debug view's expected lines. The second message
// tells the harness that the first has been posted, so it need not guess how long to wait for
// something that should not happen.
const char* foreign_region_page = R"(<!DOCTYPE html><html><body><script>
// A frame of another origin posts a region to the debug view beside it.
parent.frames[0].postMessage({ type: 'screenshot_region', data: { x: 1, y: 2, width: 3, height: 4 } }, '*');
parent.postMessage('foreign-posted', '*');
</script></body></html>)";

// Copies taken at the end of SetUp, as the fake servers are its locals and are gone by the time
// the tests run.
std::vector<testsupport::RecordedRequest> account_requests;
std::vector<testsupport::RecordedRequest> share_requests;

// Lies below the XDG_DATA_HOME that SetUp sets, so the prepared entries and the tests' look
// afterwards concern the same file as the open page.
fs::path history_path()
{
    return lumivora::core::history_file(scratch / "data" / lumivora::app_identifier);
}

// 120 captures, one a second: the newest uploaded with a delete link on the
// stand-in share server, the next deleted from the server already, the third
// never uploaded and its file gone; the rest uploaded elsewhere.
void write_history(const std::string& share_base)
{
    lumivora::core::CaptureHistory history(history_path());
    fs::create_directories(scratch / "shots");
    // One plain thumbnail of 64 by 36, 9216 bytes, serves all the entries; the history page's test
    // looks for exactly this size.
    shell::RgbaBuffer picture {64, 36, std::vector<std::uint8_t>(64 * 36 * 4, 200)};
    auto thumbnail = lumivora::core::encode_png(picture);
    // Times rise with i, so the list, newest first, starts with screenshot_119 and ends with
    // screenshot_0.
    for (int i = 0; i < 120; ++i) {
        lumivora::core::HistoryEntry entry;
        entry.path = (scratch / "shots" / ("screenshot_" + std::to_string(i) + ".png")).string();
        entry.time = 1700000000 + i;
        entry.size = 1000;
        entry.width = 640;
        entry.height = 360;
        if (thumbnail)
            entry.thumbnail = *thumbnail;
        // Entry 117 gets no file, which gives the page its "file missing" row. It gets no share
        // record below either, hence "Not uploaded".
        if (i != 117)
            std::ofstream(entry.path) << "png";
        auto id = history.record_saved(entry);
        // Shares are recorded by the path given to record_saved, so the saved entry has to come
        // first. Only 119 and 118 get a delete link; the others pass an empty one.
        if (i == 119)
            (void)history.record_shared(entry.path, share_base + "/i/newest", "", share_base + "/d/newest/key");
        else if (i == 118)
            (void)history.record_shared(entry.path, share_base + "/i/gone", "", share_base + "/d/gone/key");
        else if (i != 117)
            (void)history.record_shared(entry.path, "https://share.example/i/" + std::to_string(i), "", "");
        // Marked after its share was recorded, so the entry keeps a link that can be shown as
        // deleted.
        if (i == 118 && id)
            (void)history.mark_deleted(*id);
    }
}

// The upload switch and the shortcut differ from what the page shows without settings (on, and
// Ctrl+Shift+P), so seeing them proves that the file was read. The unknown member is there to show
// that saving keeps it.
const char* four_member_file = R"({
  "show_toast": true,
  "upload_enabled": false,
  "screenshot_format": "jpg",
  "global_hotkey": "Alt+S",
  "future_option": 7
})";

// Does the whole run of the shell before the first test. googletest calls SetUp once, and a fatal
// failure in it keeps the tests from running.
class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The settings file and the web view's storage go to a scratch home.
        fs::remove_all(scratch);
        // The settings file is written below through a plain stream, which needs its folder to
        // exist.
        fs::create_directories(scratch / "config" / "Lumivora");
        // Set before the shell and its web engine start, so that what they look up from the
        // environment lands in the scratch folder. The last argument, 1, replaces values that the
        // caller's environment already has.
        setenv("HOME", scratch.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
        // The web processes outlive the run; keep them from writing into the
        // scratch folder once it is gone.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        // A file of the older four-member form, with a member of a later
        // version beside them, written before any page opens.
        std::ofstream(lumivora::core::settings_path(), std::ios::binary) << four_member_file;

        // This server and the two below are locals of SetUp, so they outlast the shell's run,
        // which ends further down in the same function.
        testsupport::MiniHttp foreign;
        foreign.page("/foreign-region.html", "text/html", foreign_region_page);
        testsupport::MiniHttp accounts;
        account_server = &accounts;
        testsupport::MiniHttp shares;
        // The answer to deleting the newest capture: 204, with an empty body.
        shares.page("/d/newest/key", "text/plain", "", 204);
        // Needs the share server running already, as the stored links contain its base address.
        write_history(shares.base());

        // Static, so the list outlives this function whatever the shell keeps of it.
        static std::vector<shell::Asset> assets;
        for (auto& a : lumivora::app_config().assets)
            assets.push_back(a);
        for (auto& a : harness_pages::asset_table)
            assets.push_back(a);
        // A copy, so the app's own configuration stays as built; a later test checks the account
        // server's address there.
        shell::AppConfig config = lumivora::app_config();
        config.assets = assets;
        // The pages learn the account server's address from the shell; here
        // it is the fake's.
        for (auto& [name, value] : config.page_constants)
            if (name == "accountServerBase")
                value = accounts.base();

        // Installed before the run, so that the first box a page opens is already observed.
        shell::gtk::set_script_dialog_observer(observe_dialog);
        std::string foreign_base = foreign.base();
        shell::Builder builder;
        builder.manage(std::make_shared<lumivora::commands::HistoryLink>());
        builder.invoke_handler(handle).setup([foreign_base](const shell::AppHandle& app) {
            // The scenario blocks while windows open, report and close, so it is spawned and setup
            // can return to let the shell run.
            app->spawn([app, foreign_base] { scenario(app, foreign_base); });
            return shell::Status {};
        });
        auto ran = builder.run(config);
        ASSERT_TRUE(ran.ok()) << ran.error();
        // Taken while the servers still exist; after SetUp these copies are all that is left of
        // their requests.
        account_requests = accounts.recorded();
        share_requests = shares.recorded();
        account_server = nullptr;
    }
    // The engine's processes may still be writing their storage as the
    // program ends; what they leave is removed, whatever vanishes meanwhile.
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
};

// A page that never reported gives an empty object. Members read from it are null, so comparisons
// fail with a readable message, while a get of a string from it throws and fails the test that
// way.
json report(const std::string& page)
{
    std::lock_guard lock(mutex);
    return reports.count(page) ? reports[page] : json::object();
}

std::vector<Call> calls_of(const std::string& label, const std::string& command)
{
    // Returns copies, so the caller can go through them without holding the lock.
    std::lock_guard lock(mutex);
    std::vector<Call> found;
    for (const Call& call : calls)
        if (call.label == label && call.command == command)
            found.push_back(call);
    return found;
}

// Drops the type of each log line and keeps the order, for tests that care about the wording
// alone.
std::vector<json> messages(const json& entries)
{
    std::vector<json> out;
    for (const json& e : entries)
        out.push_back(e["message"]);
    return out;
}

TEST(Run, EveryHarnessReportedInTime)
{
    EXPECT_TRUE(timeouts.empty()) << json(timeouts);
    // The history harness is not in this list; its first test checks for a failure itself.
    for (const char* page : {"settings", "debug", "account", "theme"}) {
        EXPECT_TRUE(reports.count(page)) << page;
        EXPECT_FALSE(report(page).contains("failed")) << page << ": " << report(page)["failed"];
    }
}

// ---------------------------------------------------------------- settings

TEST(SettingsWindow, OpensFramelessAt600x500AndIsFocusedWhenOpenedAgain)
{
    EXPECT_TRUE(settings_window.built);
    EXPECT_EQ(settings_window.title, "Settings");
    // These are physical pixels. They equal the window's own units because the display has a ratio
    // of 1, as the debug view reports.
    EXPECT_EQ(settings_window.size.width, 600);
    EXPECT_EQ(settings_window.size.height, 500);
    EXPECT_TRUE(settings_window.visible);
    EXPECT_TRUE(settings_window.single_after_second_open);
}

// The members of a settings file the harness read, checked one by one.
void expect_stored(const json& file_text, const json& values)
{
    ASSERT_TRUE(file_text.is_string()) << file_text;
    // The harness passes the file on as text, so it is parsed here, without exceptions, to let a
    // broken file fail with its content shown.
    json file = json::parse(file_text.get<std::string>(), nullptr, false);
    ASSERT_TRUE(file.is_object()) << file_text;
    for (const auto& [member, value] : values.items())
        EXPECT_EQ(file[member], value) << member;
    // The member of a later version survives every save.
    EXPECT_EQ(file["future_option"], 7);
    // Catches members nobody asked for: nine values and the unknown one make ten. A missing member
    // is caught by the loop instead, since indexing adds it as null.
    EXPECT_EQ(file.size(), values.size() + 1) << file;
}

// Compared as an array, so the order in which the page sends the members counts too.
const json nine_members = json::array({"show_toast", "upload_enabled", "screenshot_format", "global_hotkey", "theme",
                                       "font_size", "launch_on_startup", "enable_logging", "update_check"});

TEST(SettingsPage, ShowsAFourMemberFileWithTheLaterControlsAtTheirDefaults)
{
    json r = report("settings");
    EXPECT_EQ(r["fileAtStart"], four_member_file);
    // Notifications, upload and shortcut come from the file. The theme, text size, logging,
    // start-up and update boxes have no member in it and show their defaults.
    EXPECT_EQ(r["initial"]["controls"], json::parse(R"({"startup": false, "notifications": true, "upload": false,
        "hotkey": "Alt+S", "theme": "light", "fontSize": "medium", "logging": false, "updateCheck": true})"));
}

TEST(SettingsPage, ItsControlsTabsAndLightLook)
{
    json r = report("settings")["initial"];
    EXPECT_EQ(r["tabs"]["active"], json::array({"General"}));
    EXPECT_EQ(r["tabs"]["shown"], json::array({"general"}));
    EXPECT_EQ(r["tabTitles"], json::array({"General", "Appearance", "Advanced"}));
    EXPECT_EQ(r["labels"],
              json::array({"Launch on Startup:", "Notifications:", "Upload after capture:", "Capture Shortcut:",
                           "Theme:", "Font Size:", "Enable Logging:", "Auto-Update Check:"}));
    EXPECT_EQ(r["generalControls"], json::parse(R"([["startup", "checkbox"], ["notifications", "checkbox"],
        ["upload", "checkbox"], ["hotkey", "text"]])"));
    EXPECT_EQ(r["themeOptions"], json::parse(R"([["Light", "light"], ["Dark", "dark"]])"));
    EXPECT_EQ(r["fontOptions"], json::parse(R"([["Small", "small"], ["Medium", "medium"], ["Large", "large"]])"));
    EXPECT_EQ(r["title"], "⚙️ Lumivista Settings");
    EXPECT_EQ(r["closeText"], "✖");
    EXPECT_EQ(r["closeTooltip"], "Close");
    EXPECT_EQ(r["saveText"], "Save");
    EXPECT_EQ(r["look"]["classes"], "light");
    EXPECT_EQ(r["look"]["rootClasses"], "font-medium");
    EXPECT_EQ(r["look"]["labelFontSize"], "14px");
    EXPECT_EQ(r["look"]["color"], "rgb(31, 41, 55)");
    EXPECT_EQ(r["look"]["titlebarHeight"], "40px");
    EXPECT_NE(r["look"]["backgroundImage"].get<std::string>().find("rgb(224, 247, 250)"), std::string::npos)
        << r["look"]["backgroundImage"];
    // rfind at position 0 means "starts with", so the fallback fonts after it are free to change.
    EXPECT_EQ(r["look"]["fontFamily"].get<std::string>().rfind("Inter", 0), 0u) << r["look"]["fontFamily"];
}

TEST(SettingsPage, UntouchedSaveSendsTheNineShownMembersAndKeepsTheUnknownOne)
{
    json r = report("settings")["untouched"];
    EXPECT_EQ(r["payload"]["keys"], nine_members);
    // There is no control for screenshot_format, so the page has to carry "jpg" over from what it
    // loaded; leaving it out would change the list of keys sent.
    json shown = json::parse(R"({"show_toast": true, "upload_enabled": false, "screenshot_format": "jpg",
        "global_hotkey": "Alt+S", "theme": "light", "font_size": "medium", "launch_on_startup": false,
        "enable_logging": false, "update_check": true})");
    EXPECT_EQ(r["payload"]["values"], shown);
    EXPECT_EQ(r["dialog"],
              json::parse(R"({"label": "settings-harness", "kind": "alert", "message": "Settings saved!"})"));
    expect_stored(r["file"], shown);
}

TEST(SettingsPage, TheShortcutFieldRecordsCombinationsOnly)
{
    json r = report("settings");
    json keys = r["keys"];
    // Begins with the closing quote, so a case puts the opening quote and the key in front: “A
    // followed by this reads “A” would take that key from every program.
    const std::string alone = "” would take that key from every program: add Ctrl, Alt or Super, or use a function "
                              "key or Print";
    // The field held "Alt+S" before each press; [what it holds after, whether
    // the press was kept from its usual meaning (typing), the message beside
    // the field].
    const std::map<std::string, json> expected = {
        {"ctrl shift K", {"Ctrl+Shift+K", true, ""}},
        {"every modifier", {"Ctrl+Alt+Shift+Super+K", true, ""}},
        {"shifted digit", {"Ctrl+Shift+1", true, ""}},
        {"other layout letter", {"Ctrl+K", true, ""}},
        {"alt F5", {"Alt+F5", true, ""}},
        {"ctrl F24", {"Ctrl+F24", true, ""}},
        {"F7 alone", {"F7", true, ""}},
        {"ctrl space", {"Ctrl+Space", true, ""}},
        {"shift print", {"Shift+Print", true, ""}},
        {"super up", {"Super+Up", true, ""}},
        {"ctrl page down", {"Ctrl+Page_Down", true, ""}},
        {"alt minus", {"Alt+minus", true, ""}},
        {"ctrl escape", {"Ctrl+Escape", true, ""}},
        // Modifiers alone wait for the key; nothing is typed meanwhile.
        {"ctrl alone", {"Alt+S", true, ""}},
        {"shift alone", {"Alt+S", true, ""}},
        // A key that would type is neither typed nor recorded, and the
        // field says why.
        // Escape ends the recording and leaves the field as it was.
        {"escape alone", {"Alt+S", true, ""}},
        {"typed letter", {"Alt+S", true, "“A" + alone}},
        {"typed capital", {"Alt+S", true, "“Shift+A" + alone}},
        {"typed plus", {"Alt+S", true, "“Shift+equal" + alone}},
        // A key that cannot be grabbed is said, not silently dropped.
        {"ctrl media key", {"Alt+S", true, "“AudioVolumeUp” is a key this program cannot take as a shortcut"}},
        // Tab still moves to the next control.
        {"tab alone", {"Alt+S", false, ""}},
        {"shift tab", {"Alt+S", false, ""}},
    };
    // With equal sizes, a press added to the harness without an expected outcome fails here, and a
    // press missing from it fails in the loop.
    EXPECT_EQ(keys.size(), expected.size()) << keys;
    for (const auto& [name, outcome] : expected)
        EXPECT_EQ(keys[name], outcome) << name;
    EXPECT_TRUE(r["hotkeyReadOnly"]);
    EXPECT_TRUE(r["messageBelowField"]);
    EXPECT_EQ(r["clashAtOnce"], "“Ctrl+Z” already means Undo in every program; choose another combination");
    // The pair is the message's text and whether it is shown; the next accepted press must clear
    // both.
    EXPECT_EQ(r["afterClash"], json::array({"", false}));
    // Recording takes the window's keys (the desktop's shortcuts included)
    // from the field's focus until a combination is recorded, Escape, or the
    // field is left.
    json recording = r["recording"];
    // [grabs asked for, grabs given back] after each step.
    EXPECT_EQ(recording["afterFocus"], json::array({1, 0}));
    EXPECT_EQ(recording["afterLetter"], json::array({1, 0})) << "a refused key keeps recording";
    EXPECT_EQ(recording["afterCombination"], json::array({1, 1}));
    EXPECT_EQ(recording["afterEscape"], json::array({2, 2}));
    EXPECT_EQ(recording["afterBlur"], json::array({3, 3}));
    EXPECT_EQ(recording["classWhileRecording"], true);
}

TEST(SettingsPage, EveryControlIsSentAndStored)
{
    json r = report("settings")["changed"];
    EXPECT_EQ(r["payload"]["keys"], nine_members);
    // Seven of the nine values differ from the untouched save. The upload box gets its turn in the
    // refused save below, and the screenshot format has no control.
    json changed = json::parse(R"({"show_toast": false, "upload_enabled": false, "screenshot_format": "jpg",
        "global_hotkey": "Ctrl+Shift+K", "theme": "dark", "font_size": "large", "launch_on_startup": true,
        "enable_logging": true, "update_check": false})");
    EXPECT_EQ(r["payload"]["values"], changed);
    EXPECT_EQ(r["dialog"]["message"], "Settings saved!");
    expect_stored(r["file"], changed);

    // "Launch on Startup" wrote the desktop's entry, which runs this program.
    ASSERT_TRUE(r["autostart"].is_string()) << "no autostart entry after ticking the box";
    const std::string entry = r["autostart"];
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("\nName=Lumivista\n"), std::string::npos) << entry;
    // The real dispatcher runs inside this process, so the program named in the entry is the test
    // itself. The line breaks around it make the whole line match, not just part of a longer path.
    EXPECT_NE(entry.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"), std::string::npos) << entry;
    // Before it, the box was off and there was none; unticked again, it goes.
    EXPECT_EQ(report("settings")["autostartAtStart"], nullptr);
    // Null is what autostart_file answers when the entry does not exist.
    EXPECT_EQ(report("settings")["startupOff"]["autostart"], nullptr);
    EXPECT_EQ(report("settings")["startupOff"]["dialog"]["message"], "Settings saved!");
}

TEST(SettingsPage, ANewPageShowsEveryStoredValueInTheStoredLook)
{
    json r = report("settings")["reopened"];
    // The same values as in the save of every control, this time read back by a page that had to
    // get them from the file.
    EXPECT_EQ(r["controls"], json::parse(R"({"startup": true, "notifications": false, "upload": false,
        "hotkey": "Ctrl+Shift+K", "theme": "dark", "fontSize": "large", "logging": true, "updateCheck": false})"));
    EXPECT_EQ(r["look"]["classes"], "dark");
    EXPECT_EQ(r["look"]["rootClasses"], "font-large");
    EXPECT_EQ(r["look"]["color"], "rgb(226, 232, 240)");
    EXPECT_EQ(r["look"]["labelFontSize"], "15.75px");
}

TEST(SettingsPage, ARefusedCombinationIsExplainedBesideTheFieldAndTheOtherChangesAreStored)
{
    json settings = report("settings");
    json r = settings["refused"];
    // The page sends the refused Ctrl+C along with the rest. Refusing is the core's decision, made
    // for this one member while the others are stored.
    EXPECT_EQ(r["payload"]["values"], json::parse(R"({"show_toast": false, "upload_enabled": true,
        "screenshot_format": "jpg", "global_hotkey": "Ctrl+C", "theme": "dark", "font_size": "large",
        "launch_on_startup": true, "enable_logging": true, "update_check": false})"));
    const std::string reason = "The capture shortcut was not changed: “Ctrl+C” already means Copy in every program; "
                               "choose another combination";
    EXPECT_EQ(r["dialog"]["kind"], "alert");
    EXPECT_EQ(r["dialog"]["message"], "Settings saved, except:\n" + reason);
    EXPECT_EQ(r["messages"]["hotkey"], json::array({reason, true}));
    EXPECT_EQ(r["messages"]["startup"], json::array({"", false}));
    // Stored: the box changed with it; kept: the stored key.
    json expected = json::parse(settings["changed"]["file"].get<std::string>());
    // The expected file is the one from the earlier save with this single member changed, so the
    // whole comparison also covers the kept shortcut and the unknown member.
    expected["upload_enabled"] = true;
    EXPECT_EQ(json::parse(r["file"].get<std::string>()), expected);
    EXPECT_EQ(expected["global_hotkey"], "Ctrl+Shift+K");
    // The page is not put back to the stored state: the field still says Ctrl+C while the file
    // says Ctrl+Shift+K, so the user can correct the choice.
    EXPECT_EQ(r["controlsAfter"], r["controlsBefore"]) << "what the user chose stays on the page";
    EXPECT_EQ(r["controlsAfter"]["hotkey"], "Ctrl+C");
    EXPECT_EQ(settings["afterNewPress"]["hotkey"], json::array({"", false}));
    json readable = settings["refusedReadability"];
    EXPECT_EQ(readable["theme"], "dark");
    EXPECT_EQ(readable["problems"], json::array());
    const json texts = readable["texts"];
    // Makes sure that the message was among the texts measured; an empty list of problems would
    // otherwise say nothing about it.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "p#hotkey-message.field-message"), texts.end()) << texts;

    json startup = settings["startupRefused"];
    EXPECT_EQ(startup["dialog"]["message"],
              "Settings saved, except:\nLaunch on startup could not be changed: read-only");
    // Each reason stands beside its own control, so the shortcut's message is empty here.
    EXPECT_EQ(startup["messages"]["startup"], json::array({"Launch on startup could not be changed: read-only", true}));
    EXPECT_EQ(startup["messages"]["hotkey"], json::array({"", false}));
}

TEST(SettingsPage, AFailedWriteShowsTheCoreTextAndKeepsTheControls)
{
    json r = report("settings");
    EXPECT_EQ(r["failing"]["dialog"]["kind"], "alert");
    // The settings folder is gone at this point and the save must not make it again: the file
    // reads as null and the folder is still missing afterwards.
    EXPECT_EQ(r["failing"]["dialog"]["message"], "Failed to save settings: No such file or directory");
    EXPECT_EQ(r["failing"]["file"], nullptr);
    EXPECT_EQ(r["folderAfterFailure"], false);
    EXPECT_EQ(r["failing"]["controlsAfter"], r["failing"]["controlsBefore"]);
    EXPECT_EQ(r["failing"]["controlsAfter"]["theme"], "dark");
    EXPECT_EQ(r["failing"]["controlsAfter"]["upload"], true);
    // A failure of the whole save is the message box's alone.
    EXPECT_EQ(r["failing"]["messages"]["hotkey"], json::array({"", false}));
    // One message box per save, nothing else.
    std::lock_guard lock(mutex);
    int boxes = 0;
    for (auto& d : dialogs)
        boxes += d.label == "settings-harness";
    // One box for each of the six saves: untouched, changed, start-up off, shortcut refused,
    // start-up refused and the failed write.
    EXPECT_EQ(boxes, 6);
}

TEST(SettingsPage, UnreadableSettingsLeaveTheInitialControlsAndTheLightLook)
{
    json r = report("settings")["unreadable"];
    // With no settings to read, upload is on and the shortcut is Ctrl+Shift+P, unlike in any file
    // stored during the run.
    EXPECT_EQ(r["controls"], json::parse(R"({"startup": false, "notifications": true, "upload": true,
        "hotkey": "Ctrl+Shift+P", "theme": "light", "fontSize": "medium", "logging": false, "updateCheck": true})"));
    EXPECT_EQ(r["look"]["classes"], "light");
    EXPECT_EQ(r["look"]["rootClasses"], "font-medium");
}

TEST(SettingsPage, DarkThemeAndTextSizeApplyAtOnce)
{
    json r = report("settings");
    EXPECT_EQ(r["darkAtOnce"]["classes"], "dark");
    // The background is a gradient with several parts, so one of its colours is searched for
    // instead of comparing the whole value.
    EXPECT_NE(r["darkAtOnce"]["backgroundImage"].get<std::string>().find("rgb(30, 41, 59)"), std::string::npos)
        << r["darkAtOnce"]["backgroundImage"];
    // Each pair is a property and its duration in milliseconds; exactly one fade may be running.
    EXPECT_EQ(r["darkFades"], json::parse(R"([["color", 300]])")) << "the colour change should fade";
    EXPECT_EQ(r["dark"]["color"], "rgb(226, 232, 240)");
    EXPECT_EQ(r["dark"]["titlebarBackground"], "rgba(30, 41, 59, 0.8)");
    EXPECT_EQ(r["dark"]["transition"], r["initial"]["look"]["transition"]);
    EXPECT_EQ(r["dark"]["rootClasses"], "font-medium");

    // [root class, label size] after each choice of the list.
    EXPECT_EQ(json::array({r["largeAtOnce"]["rootClasses"], r["largeAtOnce"]["labelFontSize"]}),
              json::array({"font-large", "15.75px"}));
    // Labels are 0.875 of the root size: 18 px gives 15.75 for large, 14 px gives 12.25 for small,
    // and medium's 14 px comes from 16.
    EXPECT_EQ(json::array({r["smallAtOnce"]["rootClasses"], r["smallAtOnce"]["labelFontSize"]}),
              json::array({"font-small", "12.25px"}));
    EXPECT_EQ(r["largeAtOnce"]["classes"], "dark") << "the size leaves the theme alone";
}

TEST(SettingsPage, TabsShowOnePanelAtATime)
{
    json r = report("settings");
    // Both members list everything active or shown, so a single name in each proves that the other
    // panels are hidden.
    EXPECT_EQ(r["appearanceTabs"], json::parse(R"({"active": ["Appearance"], "shown": ["appearance"]})"));
    EXPECT_EQ(r["advancedTabs"], json::parse(R"({"active": ["Advanced"], "shown": ["advanced"]})"));
}

TEST(SettingsPage, TheBarDragsTheCloseButtonDoesNotAndClosesTheWindow)
{
    EXPECT_EQ(report("settings")["dragsAfterPresses"], 1);
    // Counted a second time in the handler's own log, so the result does not rest on the page's
    // report alone.
    EXPECT_EQ(calls_of("settings-harness", "start_drag").size(), 1u);
    EXPECT_TRUE(closed_by_page["settings-harness"]);
    // The page reads the settings once per load and writes only on Save.
    for (const Call& call : calls_of("settings-harness", "update_user_settings"))
        EXPECT_TRUE(call.args.contains("newSettings")) << call.args;
    // Matches the six message boxes counted for this window: one save, one box.
    EXPECT_EQ(calls_of("settings-harness", "update_user_settings").size(), 6u);
    EXPECT_EQ(calls_of("settings-harness", "get_user_settings").size(), 4u);
}

// ---------------------------------------------------------- recent captures

TEST(HistoryPage, OpensOnTheNewestWithWhatEachCaptureAllows)
{
    json r = report("history");
    // The test of the whole run leaves this harness out, so its failure is reported here, before
    // its members are read.
    ASSERT_FALSE(r.contains("failed")) << r["failed"];
    json opened = r["opened"];
    EXPECT_EQ(opened["count"], "120 captures");
    // The count above comes from the history as a whole, while the rows are those loaded so far.
    EXPECT_EQ(opened["rows"], 20) << "the first window of the list only";
    EXPECT_EQ(opened["moreShown"], "block");
    EXPECT_NE(opened["keys"].get<std::string>().find("Del delete from server"), std::string::npos) << opened["keys"];

    json first = opened["first"];
    EXPECT_EQ(first["name"], "screenshot_119.png");
    EXPECT_TRUE(first["selected"]);
    // The size of the picture that write_history stored, which shows that the image was decoded
    // and not just referred to.
    EXPECT_EQ(first["thumbnail"], json::array({64, 36}));
    // The figures are those recorded with the entry; the file itself holds three bytes and is no
    // picture.
    EXPECT_NE(first["meta"].get<std::string>().find("640 × 360 · 1000 B"), std::string::npos) << first["meta"];
    EXPECT_EQ(first["linkClass"], "link");
    EXPECT_EQ(first["enabled"], json::parse(R"({"Copy link": true, "Open": true, "Open file": true,
        "Show in folder": true, "Delete from server": true, "Remove from history": true})"));

    json second = opened["second"];
    EXPECT_EQ(second["linkClass"], "link deleted");
    // The share server's port changes from run to run, so the comparison stops before it.
    EXPECT_EQ(second["link"].get<std::string>().rfind("deleted · http://127.0.0.1:", 0), 0u) << second["link"];
    EXPECT_EQ(second["enabled"], json::parse(R"({"Copy link": true, "Open": false, "Open file": true,
        "Show in folder": true, "Delete from server": false, "Remove from history": true})"));

    json third = opened["third"];
    EXPECT_EQ(third["link"], "Not uploaded");
    EXPECT_NE(third["meta"].get<std::string>().find("file missing"), std::string::npos) << third["meta"];
    // Not uploaded: it can be sent again, once its file is there.
    EXPECT_EQ(third["enabled"], json::parse(R"({"Copy link": true, "Open": false, "Open file": false,
        "Show in folder": true, "Retry upload": false, "Delete from server": false, "Remove from history": true})"));
}

TEST(HistoryPage, TheListComesInWindowsOfTwentyAsItIsScrolledOrAskedFor)
{
    json paged = report("history")["paged"];
    EXPECT_EQ(paged["rows"], 120);
    EXPECT_EQ(paged["last"], "screenshot_0.png");
    EXPECT_EQ(paged["moreShown"], "none");
    // Each pair is an offset and a limit. Six requests of 20 make 120, and after [100, 20] the
    // page knows it has everything: there is no seventh request.
    EXPECT_EQ(paged["requests"], json::parse("[[0, 20], [20, 20], [40, 20], [60, 20], [80, 20], [100, 20]]"));
}

TEST(HistoryPage, CopyDeleteAfterTheQuestionARefusalAndRemoval)
{
    json r = report("history");
    // Ids are given out by the history, so the expected one is read from the row and not written
    // down here.
    const json first_id = r["opened"]["first"]["id"];
    EXPECT_EQ(r["copyCalls"], json::array({{{"id", first_id}}}));
    EXPECT_EQ(r["copied"]["kind"], "ok");
    EXPECT_EQ(r["copied"]["text"].get<std::string>().rfind("Copied: http://127.0.0.1:", 0), 0u) << r["copied"];

    EXPECT_EQ(r["question"]["shown"], "flex");
    EXPECT_EQ(r["question"]["text"], "Delete this capture from the server? Its link stops working for everyone.");
    EXPECT_EQ(r["afterKeep"]["shown"], "none");
    // Choosing to keep the capture must close the question without a delete command having been
    // sent.
    EXPECT_EQ(r["afterKeep"]["deleteCalls"], 0);
    EXPECT_EQ(r["deleteCalls"], json::array({{{"id", first_id}}}));
    EXPECT_EQ(r["deleted"]["kind"], "ok");
    EXPECT_EQ(r["deletedRow"]["linkClass"], "link deleted");
    EXPECT_FALSE(r["deletedRow"]["enabled"]["Delete from server"]);
    int deletes = 0;
    for (const auto& request : share_requests)
        deletes += request.method == "DELETE" && request.path == "/d/newest/key";
    EXPECT_EQ(deletes, 1);

    EXPECT_EQ(r["refused"], json::parse(R"({"text": "The link could not be opened: no browser", "kind": "error"})"));
    EXPECT_TRUE(r["selectedAfterMoves"]);
    EXPECT_EQ(r["openCalls"].size(), 1u);

    EXPECT_EQ(r["removeQuestion"], json::parse(R"({"shown": "flex", "yes": "Remove", "no": "Keep",
        "text": "Remove this capture from the history? The link stays public: its delete link is forgotten with the entry."})"));
    EXPECT_EQ(r["afterRemoveKept"], json::parse(R"({"shown": "none", "rows": 120, "removeCalls": 0})"));
    // An entry without an upload has no public link to warn about, so its question is a different
    // one.
    EXPECT_EQ(r["localRemoveQuestion"], "Remove this capture from the history? The file stays.");
    EXPECT_EQ(r["removed"]["text"], "Removed from the history: screenshot_117.png (the file stays)");
    EXPECT_EQ(r["afterRemoval"]["count"], "119 captures");
    EXPECT_EQ(r["afterRemoval"]["rows"], 119);
    // The removed row was the third, so another entry must have moved up into its place.
    EXPECT_NE(r["afterRemoval"]["thirdNow"], r["afterRemoval"]["removedId"]);
    lumivora::core::CaptureHistory history(history_path());
    // As the page left it, and then one capture more (recorded while it was open).
    auto page = history.page(0, 4);
    ASSERT_TRUE(page.ok()) << page.error();
    // 120 prepared, one removed and one recorded while the page was open make 120 again.
    EXPECT_EQ(page->total, 120u);
    EXPECT_EQ(fs::path(page->entries[0].path).filename(), "screenshot_new.png");
    EXPECT_TRUE(page->entries[1].deleted);
    // The order is now new, 119, 118, 116: number 117 was removed, so 116 follows 118.
    EXPECT_EQ(fs::path(page->entries[3].path).filename(), "screenshot_116.png");
}

TEST(HistoryPage, ChangesElsewhereAreShownWhileOpenKeepingTheSelectionAndTheScroll)
{
    json r = report("history")["refreshed"];
    EXPECT_EQ(r["count"], "120 captures");
    // The history holds 120 again, but a refresh does not load more than the page had, so one
    // entry is left over and the button for more comes back.
    EXPECT_EQ(r["rows"], 119) << "as many as were shown";
    EXPECT_EQ(r["first"], "screenshot_new.png");
    EXPECT_EQ(r["deletedElsewhere"], "link deleted");
    EXPECT_EQ(r["selectedId"], r["chosenId"]);
    EXPECT_EQ(r["selectedCount"], 1);
    EXPECT_TRUE(r["scrollKept"]) << r["scrolled"];
    // At a scroll position of zero, keeping the scroll would prove nothing.
    EXPECT_GT(r["scrolled"], 0);
    EXPECT_TRUE(r["rowKept"]) << "an unchanged entry keeps its row, one place down";
    EXPECT_EQ(r["moreShown"], "block");
}

// ------------------------------------------------------------------- theme

const char* themed_pages[]
    = {"/welcome.html",          "/auth/dashboard.html",           "/auth/login.html",     "/auth/register.html",
       "/screens/settings.html", "/screens/debug/debug-view.html", "/screens/history.html"};

TEST(Theme, EveryPageTakesTheStoredDarkThemeAndLargeText)
{
    json dark = report("theme")["dark"];
    for (const char* page : themed_pages) {
        json r = dark[page];
        EXPECT_EQ(r["body"], "dark") << page;
        EXPECT_EQ(r["root"], "font-large") << page;
        // The root size is what the large text setting scales, and the other sizes follow from it.
        EXPECT_EQ(r["rootFontSize"], "18px") << page;
        // Relative luminance of the page's background: a dark page is near black.
        ASSERT_TRUE(r["background"].is_number()) << page << ": " << r;
        EXPECT_LT(r["background"].get<double>(), 0.1) << page;
    }
}

TEST(Theme, EveryPageTakesTheStoredLightThemeAndSmallText)
{
    // The second record changes both the theme and the text size, so a page stuck on the first one
    // fails on either.
    json light = report("theme")["light"];
    for (const char* page : themed_pages) {
        json r = light[page];
        EXPECT_EQ(r["body"], "light") << page;
        EXPECT_EQ(r["root"], "font-small") << page;
        EXPECT_EQ(r["rootFontSize"], "14px") << page;
        ASSERT_TRUE(r["background"].is_number()) << page << ": " << r;
        // The dark pages have to stay under 0.1, so the two limits leave a wide gap and no
        // background can pass as both.
        EXPECT_GT(r["background"].get<double>(), 0.6) << page;
    }
}

// Every text shown reads at 4.5:1 against what it is drawn on (3:1 when
// large), every field and box shows its edge at 3:1, every control is at
// least 20 px, and each box has its label beside it: on every page, with
// every tab open, in both themes and at both text sizes.
TEST(Theme, EveryPageIsReadableInBothThemes)
{
    std::vector<std::string> pages(std::begin(themed_pages), std::end(themed_pages));
    // The countdown page is checked for readability alone; the two tests above do not ask it for
    // the theme's classes.
    pages.push_back("/screens/countdown.html");
    for (const char* theme : {"dark", "light"}) {
        for (const std::string& page : pages) {
            json r = report("theme")[theme][page];
            // An empty list of problems means something only if texts were measured at all.
            EXPECT_GT(r.value("texts", 0), 0) << theme << " " << page << ": nothing was read";
            EXPECT_EQ(r["problems"], json::array()) << theme << " " << page;
        }
        // The pages with controls had them checked.
        for (const char* page : {"/screens/settings.html", "/auth/login.html", "/welcome.html"})
            EXPECT_GT(report("theme")[theme][page].value("controls", 0), 2) << theme << " " << page;
    }
    // Every tab of the settings page was read: 5 boxes, 1 field, 2 lists, 3
    // tabs and the two buttons, the General tab's controls twice.
    EXPECT_GE(report("theme")["dark"]["/screens/settings.html"].value("controls", 0), 13);
}

// -------------------------------------------------------------- debug view

TEST(DebugView, StructureAndStartUpLines)
{
    json r = report("debug");
    EXPECT_EQ(r["title"], "Lumivora - Debug Mode");
    EXPECT_EQ(r["heading"], "Lumivora - Debug Mode");
    EXPECT_EQ(r["info"], json::array({"Press Ctrl+Shift+P to take a screenshot.",
                                      "Press Ctrl+Alt+X to force close the overlay if it gets stuck.",
                                      "This debug page provides tools to diagnose issues with Lumivora."}));
    EXPECT_EQ(r["buttons"],
              json::array({"Run System Diagnostics", "Clear Log", "Force Close Overlay", "Quit Application"}));
    EXPECT_EQ(r["tabs"], json::array({"Diagnostics"}));
    EXPECT_EQ(r["tabShown"], "block");

    json startup = r["startup"];
    // Stops the test before the fixed positions below are read. Lines that follow the fourth are
    // left open.
    ASSERT_GE(startup.size(), 4u);
    EXPECT_EQ(startup[0], json::parse(R"({"message": "Lumivora Debug Mode Initialized", "type": "log-status"})"));
    EXPECT_EQ(startup[1],
              json::parse(R"({"message": "Use this panel to diagnose screenshot issues", "type": "log-info"})"));
    EXPECT_EQ(startup[2], json::parse(R"({"message": "DevicePixelRatio: 1", "type": "log-info"})"));
    EXPECT_EQ(startup[3]["message"], "Running system diagnostics...");
}

TEST(DebugView, DiagnosticsReportTheBridgeAndTheExpectedNotFound)
{
    std::vector<json> lines = messages(report("debug")["diagnostics"]);
    // The invoke answer comes back after the checks have finished, so its line stands below
    // "Diagnostics completed". The list of modules is filled in from what the page itself saw.
    std::vector<json> expected = {"Log cleared",
                                  "Running system diagnostics...",
                                  "Inspecting __SHELL__ bridge object...",
                                  "Available modules: " + report("debug")["shellKeys"].get<std::string>(),
                                  "✓ Direct invoke method available",
                                  "✓ __SHELL__.bridge.invoke method available",
                                  "✗ core.invoke method not available",
                                  "Testing invoke function...",
                                  "Checking for known issues...",
                                  "Diagnostics completed",
                                  "✓ Invoke function works but command not found (expected)"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(report("debug")["shellKeys"].get<std::string>().rfind("invoke, bridge, ", 0), 0u);
    // The test command reached the core's dispatcher and was not found there.
    EXPECT_GE(calls_of("debug-harness", "_test_invoke_availability").size(), 2u);
    // This call comes from the window that scenario showed at the start and waited for.
    EXPECT_GE(calls_of("lumivora-debug", "_test_invoke_availability").size(), 1u);
}

TEST(DebugView, ShowsOnlyTheNewestOverlayEntryOnce)
{
    json r = report("debug");
    EXPECT_EQ(r["emptyPolls"], json::parse(R"({"overlay": [], "errors": []})"));
    // Entries that arrive together collapse to the last one, so the first two leave no line.
    EXPECT_EQ(r["burst"], json::parse(R"([{"message": "[Overlay] entry 3", "type": "log-error"}])"));
    // Entry 3 is still there once, followed by the fresh entry: seeing it again must not add a
    // second line.
    EXPECT_EQ(r["afterStale"], json::parse(R"({"overlay": ["[Overlay] entry 3", "[Overlay] fresh"], "errors": []})"));
}

TEST(DebugView, RelaysOnlyOwnOriginRegionMessages)
{
    json r = report("debug");
    // Without this the test could pass with a frame that was not foreign at all.
    EXPECT_NE(r["foreignOrigin"], r["origin"]);
    EXPECT_EQ(r["origin"], "lumivora://localhost");
    // Two regions and their two outcomes. The failure text is a scripted refusal, as handle does
    // not run the real capture, and the foreign frame's region is absent.
    EXPECT_EQ(
        messages(r["relay"]),
        (std::vector<json> {R"(Received screenshot coordinates from overlay: {"x":10,"y":-20,"width":30,"height":40})",
                            "Screenshot captured: file:///tmp/Lumivista%20Screenshots/screenshot_1.png",
                            R"(Received screenshot coordinates from overlay: {"x":1,"y":1,"width":2,"height":2})",
                            "Error capturing screenshot: No stored frame available"}));
    auto captures = calls_of("debug-harness", "capture_selected_region");
    ASSERT_EQ(captures.size(), 2u);
    // The negative y goes through unchanged; the page must not clamp it.
    EXPECT_EQ(captures[0].args, json::parse(R"({"x": 10, "y": -20, "width": 30, "height": 40})"));
    EXPECT_EQ(captures[1].args, json::parse(R"({"x": 1, "y": 1, "width": 2, "height": 2})"));
}

TEST(DebugView, ButtonsClearForceCloseAndAskBeforeQuitting)
{
    json r = report("debug");
    EXPECT_EQ(r["cleared"], json::parse(R"([{"message": "Log cleared", "type": "log-status"}])"));
    // The same button is pressed twice: handle's plain answer gives the success line, a scripted
    // refusal the error line.
    EXPECT_EQ(
        messages(r["forceClose"]),
        (std::vector<json> {"Log cleared", "Attempting to force close overlay...", "Overlay closed successfully",
                            "Attempting to force close overlay...", "Error closing overlay: No overlay window found"}));
    EXPECT_EQ(calls_of("debug-harness", "force_close_overlay").size(), 2u);

    json question = {{"label", "debug-harness"},
                     {"kind", "confirm"},
                     {"message", "Are you sure you want to quit the application?"}};
    EXPECT_EQ(r["quitDeclined"]["dialog"], question);
    // Declining leaves the log as it was, so the quitting line appears only after the question was
    // confirmed.
    EXPECT_EQ(r["quitDeclined"]["log"], json::array({"Log cleared"}));
    EXPECT_EQ(r["quitConfirmed"]["dialog"], question);
    EXPECT_EQ(r["quitConfirmed"]["log"], json::array({"Log cleared", "Quitting application..."}));
    EXPECT_EQ(r["errors"], json::array());
}

// ----------------------------------------------------------- account pages

std::vector<testsupport::RecordedRequest> account_calls(const std::string& path, const std::string& method)
{
    // Goes through the copy made when the run ended, so no lock is needed.
    std::vector<testsupport::RecordedRequest> found;
    for (const auto& r : account_requests)
        if (r.path == path && r.method == method)
            found.push_back(r);
    return found;
}

TEST(AccountPages, TheShellHandsThePagesTheBuiltInAccountServer)
{
    // Asks the app's own configuration, which SetUp left alone by putting the fake's address into
    // a copy.
    const auto& constants = lumivora::app_config().page_constants;
    auto found
        = std::find(constants.begin(), constants.end(),
                    std::pair<std::string, std::string> {"accountServerBase", lumivora::build::account_server_base});
    EXPECT_NE(found, constants.end());
}

TEST(AccountPages, LoginPageAndTheLandingPageWithoutAUser)
{
    json r = report("account");
    EXPECT_EQ(r["login"], json::parse(R"({"title": "Login - Lumivora", "bar": "🔐 Login", "close": "✖",
        "placeholders": [["Username", "text", true], ["Password", "password", true]],
        "buttons": ["Login", "Sign in with Google"], "links": [["Create an account", "register.html"]],
        "status": ""})"));
    EXPECT_EQ(r["register"], json::parse(R"({"title": "Register - Lumivora", "bar": "🔐 Register", "close": "✖",
        "placeholders": [["Username", "text", true], ["Password", "password", true]],
        "buttons": ["Register"], "links": [["Back to login", "login.html"]], "status": ""})"));
}

TEST(AccountPages, BlankFieldsAfterTrimmingNeverReachTheServer)
{
    json r = report("account");
    // The same text for either blank field, so one expected value serves both.
    json expected = {{"text", "Please enter username and password."}, {"color", "rgb(255, 0, 0)"}};
    EXPECT_EQ(r["blankPassword"], expected);
    EXPECT_EQ(r["blankUsername"], expected);
    // Equal counts before and after prove that the page stopped the attempt itself.
    EXPECT_EQ(r["requestsAfterBlank"], r["requestsBefore"]);
}

TEST(AccountPages, TheThreeErrorTexts)
{
    json r = report("account");
    auto red = [](const char* text) { return json {{"text", text}, {"color", "rgb(255, 0, 0)"}}; };
    EXPECT_EQ(r["serverError"], red("Invalid credentials"));
    EXPECT_EQ(r["noErrorText"], red("Something went wrong."));
    EXPECT_EQ(r["notJson"], red("Network error. Try again."));
    // Success sent as a text instead of a boolean is not accepted as success.
    EXPECT_EQ(r["successAsText"], red("Something went wrong."));
    EXPECT_EQ(r["registerError"], red("Username taken"));
}

TEST(AccountPages, SuccessDecidesWhateverTheStatusAndTheServersNameIsKept)
{
    json r = report("account");
    // The name typed was "alice"; the one stored and greeted comes from the server's answer.
    EXPECT_EQ(r["stored"], "Alice from the server");
    EXPECT_EQ(r["dashboard"], json::parse(R"({"title": "Dashboard - Lumivora", "bar": "🔐 Dashboard",
        "heading": "Welcome, Alice from the server", "logout": "Logout"})"));

    auto logins = account_calls("/login", "POST");
    ASSERT_EQ(logins.size(), 5u); // three error texts, a text "true", the success; nothing for the blanks
    const auto& success = logins.back();
    // The blank inside the password arrives as typed.
    EXPECT_EQ(json::parse(success.body), json::parse(R"({"username": "alice", "password": "pa ss"})"));
    EXPECT_EQ(success.header("Content-Type"), "application/json");
}

TEST(AccountPages, LogoutEndsTheSessionWhateverTheAnswer)
{
    json r = report("account");
    EXPECT_EQ(r["storedAfterLogout"], nullptr);
    // The server is told once, and the stored name is gone afterwards.
    EXPECT_EQ(account_calls("/logout", "GET").size(), 1u);
}

TEST(AccountPages, RegistrationStoresNothingAndReturnsToLogin)
{
    json r = report("account");
    EXPECT_EQ(r["storedAfterRegister"], nullptr);
    auto registrations = account_calls("/register", "POST");
    // One attempt was refused with "Username taken" and one accepted; the last request is compared
    // below.
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(json::parse(registrations.back().body), json::parse(R"({"username": "bob", "password": "secret"})"));
}

TEST(AccountPages, GoogleSignInTitleBarAndClose)
{
    json r = report("account");
    EXPECT_EQ(account_calls("/auth/google", "GET").size(), 1u);
    EXPECT_EQ(r["greeting"], "Bob");
    EXPECT_EQ(r["drags"], 1);
    EXPECT_EQ(r["stylesheet"]["barBackground"], "rgb(30, 30, 30)");
    EXPECT_EQ(r["stylesheet"]["pageBackground"], "rgb(245, 245, 245)");
    // Set by run_harness, and true only if the window went away by itself before the helper closed
    // it.
    EXPECT_TRUE(closed_by_page["account-harness"]);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Has to exist before RUN_ALL_TESTS starts the shell in SetUp, and lives until main returns,
    // so the display outlasts the windows. googletest takes ownership of the environment added
    // below.
    testsupport::ProcessDisplay xvfb;
    ::testing::AddGlobalTestEnvironment(new Environment);
    return RUN_ALL_TESTS();
}
