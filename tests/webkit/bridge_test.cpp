// The page bridge end to end in real WebKit views under a private Xvfb: the
// shell runs once with test pages added to the app's asset table, the pages
// report what they saw, and the tests below check those reports.

#include "../support/mini_http.hpp"
#include "../support/xvfb_server.hpp"

#include "app_config.hpp"
#include "shell/builder.hpp"
#include "shell/gtk/page_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdio_ext.h>
#include <thread>

namespace test_pages {
// These pages are appended after the app's own assets in Environment::SetUp, so one run of the
// shell serves both.
extern const shell::AssetTable asset_table;
}

namespace {

using nlohmann::json;

// Guards what handle() and the scenario touch while the shell runs: reports, commands_seen,
// command_log, report_windows and dashboard_info. The tests read these without it, because they
// start after Environment::SetUp has seen the shell's loop end.
std::mutex reports_mutex;
std::map<std::string, json> reports;
// A name is added before the command is dispatched, so commands that handle() goes on to reject
// are listed too. ForeignPagesReachNoCommand depends on that.
std::vector<std::string> commands_seen;
std::vector<json> command_log; // {command, args} in arrival order, marks included
// Points at the server that is local to Environment::SetUp, so it is valid only while the shell
// runs. Tests use the copies in foreign_requests and backend_requests instead.
testsupport::MiniHttp* backend = nullptr;
// Keys are the names of checks rather than strictly window labels: "closer" is a label, "duplicate
// label refused" is not.
std::map<std::string, bool> windows_gone;
std::vector<std::string> foreign_requests;
std::vector<testsupport::RecordedRequest> backend_requests;
std::string clipboard_after;
// Set by whichever wait expires and never cleared, so one missed deadline anywhere in the scenario
// fails Bridge.RanToTheEnd.
bool timed_out = false;
// The window reference each report came with, by page.
std::map<std::string, std::shared_ptr<shell::Window>> report_windows;
// This and the next flag start at the value their test rejects, so a scenario that never reaches
// the step fails instead of passing by default.
bool lazy_loaded_while_hidden = true;
bool lazy_loaded_once_shown = false;
// Starts as a success because the test demands an error: if the stale reference is never tried,
// the test still fails.
shell::Result<std::string> stale_reference_title = std::string();
shell::Result<std::string> label_reference_title = std::string();

// Served over plain HTTP, outside the app's assets. It reports by fetching /report from its own
// server, since the bridge is what should refuse it. The query value `from` tells the framed copy
// from the navigated one. The text is percent-encoded, so "shell=undefined;channel=none" arrives
// as "shell%3Dundefined%3Bchannel%3Dnone", the form the test searches for.
const char* foreign_page = R"(<!DOCTYPE html><html><body><script>
var from = new URLSearchParams(location.search).get('from');
function report(what) { fetch('/report?from=' + from + '&what=' + encodeURIComponent(what)); }
var shellSeen = typeof window.__SHELL__;
var handlers = window.webkit && window.webkit.messageHandlers;
var channel = handlers && handlers.lumivora;
if (!channel) {
  report('shell=' + shellSeen + ';channel=none');
} else {
  // A token of the wrong type first: it must be refused like any other.
  channel.postMessage(JSON.stringify({ token: 5, kind: 'invoke', command: 'echo_from_foreign' })).catch(function () {});
  var attempt = { kind: 'invoke', command: 'echo_from_foreign', args: {}, token: 'guessed' };
  channel.postMessage(JSON.stringify(attempt)).then(function (reply) {
    report('shell=' + shellSeen + ';reply=' + reply);
  }, function (error) {
    report('shell=' + shellSeen + ';error=' + error);
  });
}
</script></body></html>)";

// What the dashboard is told about keys and the tray until a harness changes it.
json dashboard_info
    = {{"captureKey", "Ctrl+Alt+K"}, {"closeKey", "Ctrl+Alt+X"}, {"trayShown", true}, {"command", "/usr/bin/lumivora"}};

// Takes the lock itself, so a caller must not already hold reports_mutex.
bool has_report(const std::string& page)
{
    std::lock_guard lock(reports_mutex);
    return reports.count(page) > 0;
}

// Answers the commands of the pages in this run. Each branch resolves or rejects the request once,
// the asynchronous one later from its task; without an answer the page's promise would stay
// pending and its report would not come.
void handle(shell::InvokeRequest request)
{
    {
        // The lock ends with this block. Several branches below take the same mutex again, and
        // std::mutex is not recursive, so holding it across the dispatch would deadlock.
        std::lock_guard lock(reports_mutex);
        commands_seen.push_back(request.command);
        command_log.push_back({{"command", request.command}, {"args", request.args}});
    }
    // These are logged and answered with null but have no effect here. A dashboard page that sends
    // `close_window` therefore stays open and can go on to its next step, while the tests look for
    // the command in command_log.
    static const std::set<std::string> recorded_only {"mark", "close_window", "start_drag", "open_overlay",
                                                      "open_screenshots_dir"};
    if (recorded_only.count(request.command)) {
        request.responder.resolve(nullptr);
    } else if (request.command == "set_submit") {
        // Replaces the server's answer for later submissions, so the page must wait for this
        // command before it submits. With {"status": 204} the body is empty, as that status allows
        // none; with no arguments the answer is 200 with "{}".
        int status = request.args.value("status", 200);
        backend->page("/submit-contact", "application/json", status == 204 ? "" : "{}", status,
                      request.args.value("cors", true));
        request.responder.resolve(nullptr);
    } else if (request.command == "dashboard_info") {
        std::lock_guard lock(reports_mutex);
        request.responder.resolve(dashboard_info);
    } else if (request.command == "set_dashboard_info") {
        std::lock_guard lock(reports_mutex);
        // The whole object is replaced, not merged: a field the harness leaves out is missing from
        // the next `dashboard_info` answer.
        dashboard_info = request.args;
        request.responder.resolve(nullptr);
    } else if (request.command == "echo") {
        request.responder.resolve(request.args);
    } else if (request.command == "fail") {
        request.responder.reject("nope");
    } else if (request.command == "async_echo") {
        // The request is captured by value because handle() returns before the task answers. The
        // 50 ms pause makes the reply arrive after that return, which is the case asyncEcho is
        // there to cover.
        request.app->spawn([request] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            request.responder.resolve(request.args);
        });
    } else if (request.command == "report") {
        std::lock_guard lock(reports_mutex);
        // A second report for the same page overwrites the first. The window reference is stored
        // beside it and outlives the window's closing, which lets the scenario try a stale one
        // later.
        reports[request.args["page"]] = request.args["results"];
        report_windows[request.args["page"]] = request.window;
        request.responder.resolve(nullptr);
    } else {
        // Bridge.InvokeResolvesAndRejects compares this text in full.
        request.responder.reject("command " + request.command + " not found");
    }
}

// Drives the scenario from a task: waits for each report with a deadline,
// then closes every window so the shell's loop ends.
void scenario(const shell::AppHandle& app, const std::string& foreign_base, testsupport::MiniHttp& http)
{
    // Polls every 20 ms, with a fresh 60 second limit for each call. Expiry returns false instead
    // of throwing, and most callers ignore it, so the scenario still gets to closing the windows
    // and the loop can end.
    auto wait_for = [](auto condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    auto window = [](std::string label, std::string page) {
        shell::WindowSettings settings;
        settings.label = std::move(label);
        settings.page = std::move(page);
        settings.title = "bridge test";
        // Bridge.CurrentWindowAndItsQueries expects the page to read back exactly 320 by 240 and
        // the title above, so change them together.
        settings.width = 320;
        settings.height = 240;
        settings.resizable = false;
        return settings;
    };

    (void)app->build_window(window("bridge", "test/bridge.html"));
    wait_for([] { return has_report("bridge"); });
    // Read through the app after the page has reported its own write and read, so the test can
    // compare both views of the clipboard.
    clipboard_after = app->read_clipboard_text().ok() ? *app->read_clipboard_text() : "";

    // The first "bridge" window is still open here, so its label is taken and this build has to
    // fail.
    auto refused = app->build_window(window("bridge", "test/bridge.html"));
    windows_gone["duplicate label refused"] = !refused.ok();

    (void)app->build_window(window("closer", "test/closer.html"));
    wait_for([] { return has_report("closer"); });
    // The report comes first, proving that the page ran; only then does a vanished label show that
    // the page closed its own window.
    windows_gone["closer"] = wait_for([&] { return app->get_window("closer") == nullptr; });

    (void)app->build_window(window("framed", "test/framed.html?foreign=" + foreign_base));
    (void)app->build_window(window("navigate", "test/navigate.html?foreign=" + foreign_base));
    // Only addresses that begin with "/report?" count; the fetches of /foreign.html itself do not.
    // Two are awaited, one from the framed page and one from the navigated one.
    wait_for([&] {
        int seen = 0;
        for (auto& r : http.requests())
            seen += r.rfind("/report?", 0) == 0;
        return seen >= 2;
    });
    // Copied before the dashboard starts submitting to the same server.
    foreign_requests = http.requests();

    (void)app->build_window(window("hostile", "test/hostile.html"));
    wait_for([] { return has_report("hostile"); });

    auto harness = window("dashboard-harness", "test/dashboard.html");
    harness.width = 1000;
    harness.height = 900;
    (void)app->build_window(harness);
    wait_for([] { return has_report("dashboard"); });

    // A hidden window's page loads only once the window is first shown.
    auto hidden = window("lazy", "test/reporter.html?page=lazy");
    hidden.visible = false;
    (void)app->build_window(hidden);
    (void)app->build_window(window("eager", "test/reporter.html?page=eager"));
    // The eager window was built after the hidden one. Once it has reported, a missing "lazy"
    // report means the page was held back, not merely that there was too little time to load it.
    wait_for([] { return has_report("eager"); });
    lazy_loaded_while_hidden = has_report("lazy");
    if (auto lazy = app->get_window("lazy"))
        (void)lazy->show();
    lazy_loaded_once_shown = wait_for([] { return has_report("lazy"); });

    // A page's own window reference never reaches a later window that has
    // the same label (every overlay has one label).
    (void)app->build_window(window("same", "test/reporter.html?page=same-first"));
    wait_for([] { return has_report("same-first"); });
    if (auto first = app->get_window("same"))
        (void)first->close();
    // The label has to be free before the second window is built, or that build would be refused
    // as a duplicate.
    wait_for([&] { return app->get_window("same") == nullptr; });
    auto second = window("same", "test/reporter.html?page=same-second");
    // Differs from the title the helper sets, so the answer shows which of the two windows was
    // reached.
    second.title = "the second one";
    (void)app->build_window(second);
    std::shared_ptr<shell::Window> stale;
    {
        std::lock_guard lock(reports_mutex);
        // Taken by page name, not by label: this is the reference that came with the first
        // window's report, although "same" now names the second window.
        stale = report_windows["same-first"];
    }
    if (stale)
        stale_reference_title = stale->title();
    if (auto by_label = app->get_window("same"))
        label_reference_title = by_label->title();

    // Copied while the server still exists, after the dashboard has reported and its submissions
    // are over.
    backend_requests = http.recorded();
    // The loop ends only when no window is left, so a window added to the scenario needs its label
    // here. "closer" is absent because it has closed itself. Labels that no longer exist are
    // skipped.
    for (const char* label :
         {"bridge", "framed", "navigate", "hostile", "dashboard-harness", "lumivora-debug", "lazy", "eager", "same"})
        if (auto w = app->get_window(label))
            (void)w->close();
}

// Runs the whole scenario once, before the first test. SetUp blocks until the shell has finished,
// and the page tests then check what was recorded, so they do not depend on each other's order.
class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Declared before the builder and alive until SetUp returns, because the scenario task and
        // `backend` both refer to it without owning it.
        testsupport::MiniHttp http;
        http.page("/foreign.html", "text/html", foreign_page);

        // The app's own assets plus the test pages, served together.
        static std::vector<shell::Asset> assets;
        for (auto& a : lumivora::app_config().assets)
            assets.push_back(a);
        for (auto& a : test_pages::asset_table)
            assets.push_back(a);
        shell::AppConfig config = lumivora::app_config();
        config.assets = assets;
        backend = &http;
        // Gives the pages the local server's address, so the dashboard's submissions arrive where
        // they can be recorded.
        config.page_constants = {{"backendBase", http.base()}};
        // A visible declared window stands in for the app's hidden one, so
        // the loop ends when the scenario closes it too.
        std::string base = http.base();
        shell::Builder builder;
        // The scenario is spawned rather than called: it sleeps and waits for pages that need the
        // main loop, so running it inside the setup callback would keep that loop from starting.
        // `app` and `base` are copied into the task; the server is shared by reference.
        builder.invoke_handler(handle).setup([&](const shell::AppHandle& app) {
            app->spawn([app, base, &http] { scenario(app, base, http); });
            return shell::Status {};
        });
        // Returns once the scenario has closed the windows.
        auto ran = builder.run(config);
        ASSERT_TRUE(ran.ok()) << ran.error();
    }
};

json bridge()
{
    // The empty object lets a test look up keys even when the page never reported: a missing entry
    // reads as null and fails its comparison.
    return reports.count("bridge") ? reports["bridge"] : json::object();
}

TEST(Bridge, RanToTheEnd)
{
    EXPECT_FALSE(timed_out);
    ASSERT_TRUE(reports.count("bridge"));
    EXPECT_FALSE(bridge().contains("crashed")) << bridge();
}

TEST(Bridge, InvokeResolvesAndRejects)
{
    // The page stores each promise's outcome as {"resolved": value} or {"rejected": text}, so a
    // lookup also checks which way the promise went.
    json r = bridge();
    EXPECT_TRUE(r["hasShell"]);
    EXPECT_FALSE(r["hasCore"]);
    EXPECT_TRUE(r["sameInvoke"]);
    EXPECT_EQ(r["echo"]["resolved"], json::parse(R"({"a":1,"nested":{"b":[1,2]}})"));
    EXPECT_EQ(r["echoViaBridge"]["resolved"], json::parse(R"({"via":"bridge"})"));
    // Invoking without arguments reaches the handler as an empty object, not as null.
    EXPECT_EQ(r["noArgs"]["resolved"], json::object());
    EXPECT_EQ(r["fail"]["rejected"], "nope");
    EXPECT_EQ(r["unknown"]["rejected"], "command _test_invoke_availability not found");
    EXPECT_EQ(r["asyncEcho"]["resolved"], json::parse(R"({"v":2})"));
}

TEST(Bridge, CurrentWindowAndItsQueries)
{
    json r = bridge();
    EXPECT_EQ(r["label"], "bridge");
    EXPECT_TRUE(r["appWindowIsCurrent"]);
    EXPECT_TRUE(r["outerPosition"]["resolved"]["x"].is_number_integer()) << r["outerPosition"];
    EXPECT_EQ(r["innerSize"]["resolved"], json::parse(R"({"width":320,"height":240})"));
    EXPECT_EQ(r["title"]["resolved"], "bridge test");
    EXPECT_EQ(r["hide"]["resolved"], nullptr);
    EXPECT_EQ(r["visibleAfterHide"]["resolved"], false);
    EXPECT_EQ(r["echoWhileHidden"]["resolved"], json::parse(R"({"hidden":true})"));
}

TEST(Bridge, ApplicationModule)
{
    EXPECT_EQ(bridge()["version"]["resolved"], "1.8.9");
    EXPECT_EQ(bridge()["name"]["resolved"], "Lumivora");
}

TEST(Bridge, DisabledOperationsAndModulesAreRejectedWithTheirTexts)
{
    json r = bridge();
    // rfind with position 0 can match only at the start, which makes it a prefix test. A value
    // that is not a string, such as null for a call that resolved, gives false instead of
    // throwing.
    auto starts = [](const json& value, const std::string& prefix) {
        return value.is_string() && value.get<std::string>().rfind(prefix, 0) == 0;
    };
    EXPECT_TRUE(starts(r["dialogMessage"]["rejected"], "dialog > message not in the allowlist")) << r["dialogMessage"];
    EXPECT_TRUE(starts(r["dialogConfirm"]["rejected"], "dialog > confirm not in the allowlist")) << r["dialogConfirm"];
    EXPECT_TRUE(starts(r["shellExecute"]["rejected"], "shell > execute not in the allowlist")) << r["shellExecute"];
    EXPECT_TRUE(starts(r["fsRead"]["rejected"], "The `fs` module is not enabled.")) << r["fsRead"];
    EXPECT_TRUE(starts(r["httpFetch"]["rejected"], "The `http` module is not enabled.")) << r["httpFetch"];
    EXPECT_TRUE(starts(r["openFile"]["rejected"], "the target is not allowed by the open scope")) << r["openFile"];
    // Compared in full, unlike the prefixes above: the text states the length, 50020 against a
    // limit of 2048, and does not repeat the target.
    EXPECT_EQ(r["openLong"]["rejected"],
              "the target is 50020 bytes long; targets longer than 2048 bytes are not opened");
    EXPECT_EQ(r["alert"], "function");
}

TEST(Bridge, ClipboardAndEvents)
{
    json r = bridge();
    EXPECT_EQ(r["clipboardWrite"]["resolved"], nullptr);
    EXPECT_EQ(r["clipboardRead"]["resolved"], "copied by a page");
    EXPECT_EQ(clipboard_after, "copied by a page");
    EXPECT_EQ(r["event"], json::parse(R"({"n":7})"));
}

TEST(AssetScheme, ServesFilesWithTypesAndRelativeLinks)
{
    json r = bridge();
    EXPECT_EQ(r["iconStatus"], 200);
    EXPECT_EQ(r["iconType"], "image/png");
    // The size on disk is the reference, so a truncated or altered length is noticed even if the
    // icon is replaced.
    EXPECT_EQ(r["iconLength"],
              std::filesystem::file_size(std::filesystem::path(LUMIVORA_PAGE_ROOT) / "assets/icon.png"));
    EXPECT_EQ(r["missingStatus"], 404);
    EXPECT_EQ(r["scriptType"], "text/javascript; charset=utf-8");
}

TEST(Windows, AHiddenWindowsPageLoadsWhenTheWindowIsFirstShown)
{
    EXPECT_FALSE(lazy_loaded_while_hidden) << "no web engine process should run for a page nobody can see";
    EXPECT_TRUE(lazy_loaded_once_shown);
}

TEST(Windows, APagesWindowReferenceNeverReachesALaterWindowWithItsLabel)
{
    // The message dereferences the result, which is fine because it is evaluated only when the
    // assertion fails, that is, when a title is there.
    ASSERT_FALSE(stale_reference_title.ok()) << "the closed window's page acted on " << *stale_reference_title;
    EXPECT_EQ(stale_reference_title.error(), "window `same` not found");
    ASSERT_TRUE(label_reference_title.ok()) << label_reference_title.error();
    EXPECT_EQ(*label_reference_title, "the second one");
}

TEST(Windows, LabelsAreUniqueAndReleasedOnClose)
{
    EXPECT_TRUE(windows_gone["duplicate label refused"]);
    EXPECT_TRUE(reports.count("closer"));
    EXPECT_TRUE(windows_gone["closer"]) << "a page closing its own window did not release the label";
}

TEST(Bridge, ForeignPagesReachNoCommand)
{
    int reported = 0;
    for (const std::string& request : foreign_requests) {
        if (request.rfind("/report?", 0) != 0)
            continue;
        ++reported;
        EXPECT_NE(request.find("shell%3Dundefined"), std::string::npos) << request;
        // Either outcome is a refusal: the page finds no message channel, or it finds one and its
        // call is turned down. The spaces of the error text arrive as %20.
        bool refused = request.find("channel%3Dnone") != std::string::npos
                       || request.find("may%20not%20call%20the%20application") != std::string::npos;
        EXPECT_TRUE(refused) << request;
    }
    EXPECT_EQ(reported, 2) << "both the framed and the navigated foreign page should report";
    EXPECT_TRUE(reports.count("framed"));
    // Catches a command that got through to the handler even if the page was then told it had
    // failed.
    for (const std::string& command : commands_seen)
        EXPECT_NE(command, "echo_from_foreign");
}

TEST(Bridge, MalformedMessagesAreRefusedAndTheProgramLivesOn)
{
    ASSERT_TRUE(reports.count("hostile")) << "the hostile page never reported: the program did not survive";
    json r = reports["hostile"];
    EXPECT_TRUE(r["tokenCaught"]) << r;
    // Here the page records the channel's raw reply. A refusal is therefore a resolved promise
    // holding {"ok": false, "value": text}, not a rejected one. An ASSERT inside the lambda leaves
    // only the lambda, so the remaining names are still checked.
    auto refused = [&](const char* name, const std::string& prefix) {
        const json& answer = r[name];
        ASSERT_TRUE(answer.contains("resolved")) << name << ": " << answer;
        EXPECT_EQ(answer["resolved"]["ok"], false) << name << ": " << answer;
        const json& text = answer["resolved"]["value"];
        EXPECT_TRUE(text.is_string() && text.get<std::string>().rfind(prefix, 0) == 0) << name << ": " << answer;
    };
    // These messages get the one general refusal. The three after the loop are read far enough for
    // the answer to name the field with the wrong type.
    for (const char* name :
         {"tokenNumber", "tokenObject", "notAnObject", "notJson", "notAString", "deep", "deepWithToken", "huge"})
        refused(name, "this page may not call the application");
    refused("commandNumber", "malformed request: `command`");
    refused("kindNumber", "malformed request: `kind`");
    refused("moduleArray", "malformed request: `module`");
    // Sent as an ordinary request, to show that the bridge still serves the page after the
    // malformed ones.
    EXPECT_EQ(r["stillAnswers"]["resolved"]["value"], json::parse(R"({"alive":true})")) << r["stillAnswers"];
}

// Diagnostics reach redirected output line by line from the very first one,
// which main prints before the shell exists.
bool stdout_line_buffered_at_start = false;

TEST(Builder, StandardOutputIsLineBufferedBeforeMainRuns)
{
    EXPECT_TRUE(stdout_line_buffered_at_start);
}

TEST(PageInterface, EveryEnabledOperationIsImplemented)
{
    // Needs no page report: it compares the app's configuration with what the GTK side implements,
    // so enabling an operation without implementing it fails here. `globalShortcut` is left out of
    // the comparison.
    for (const auto& module : lumivora::app_config().page_api.modules)
        for (const auto& operation : module.enabled)
            if (module.name != "globalShortcut") {
                EXPECT_TRUE(shell::gtk::page_operation_implemented(module.name, operation))
                    << module.name << " > " << operation;
            }
}

// The commands sent between one mark and the next.
std::vector<json> between(const std::string& step)
{
    // For a log of mark a, x, y, mark b, z, between("a") gives x and y. An unknown step gives an
    // empty list. A step with no mark after it runs to the end of the log and would pick up later
    // commands such as `report`, so the page has to close its last step with a mark.
    std::vector<json> found;
    bool inside = false;
    for (const json& entry : command_log) {
        if (entry["command"] == "mark") {
            if (inside)
                break;
            inside = entry["args"]["step"] == step;
            continue;
        }
        if (inside)
            found.push_back(entry);
    }
    return found;
}

json dashboard()
{
    return reports.count("dashboard") ? reports["dashboard"] : json::object();
}

TEST(Dashboard, ShowsTheVersionAndTitle)
{
    ASSERT_FALSE(dashboard().contains("crashed")) << dashboard();
    EXPECT_EQ(dashboard()["title"], "Lumivora Dashboard");
    EXPECT_EQ(dashboard()["footerVersion"], "1.8.9");
    EXPECT_EQ(dashboard()["headerVersion"], "v1.8.9");
    EXPECT_TRUE(dashboard()["startTab"]);
    EXPECT_TRUE(dashboard()["suggestionTabShown"]);
}

TEST(Dashboard, ShowsTheKeysInForceAndTheWayBackWithoutATray)
{
    json r = dashboard();
    ASSERT_TRUE(r.contains("reachAtStart")) << r;
    // This key comes from the initial dashboard_info. The F9 and the /opt/place path expected
    // below differ from it, so they can appear only after `set_dashboard_info` has replaced the
    // object and the page has asked again.
    EXPECT_EQ(r["reachAtStart"]["captureKey"], "Ctrl+Alt+K") << "the key the settings chose, not the default";
    EXPECT_TRUE(r["reachAtStart"]["trayShown"]);
    EXPECT_FALSE(r["reachAtStart"]["noTrayShown"]);

    EXPECT_EQ(r["reachWithoutTray"]["captureKey"], "F9") << "asked again when the window comes forward";
    EXPECT_FALSE(r["reachWithoutTray"]["trayShown"]) << "no tray to speak of";
    EXPECT_TRUE(r["reachWithoutTray"]["noTrayShown"]);
    EXPECT_EQ(r["reachWithoutTray"]["noTrayText"],
              "You can close this window: Lumivista keeps running, though this desktop shows no tray icon for it. To "
              "come back here, start Lumivista again from your applications or run /opt/place/lumivora; F9 takes a "
              "screenshot at any time.");
}

TEST(Dashboard, EachControlSendsItsOneCommand)
{
    json close = {{"command", "close_window"}, {"args", {{"label", "welcome"}}}};
    // Comparing the whole list also checks the count: a `start_drag` from the header around the
    // button would be a second entry.
    EXPECT_EQ(between("close-button"), std::vector<json> {close}) << "the close button must not start a drag";
    EXPECT_EQ(between("exit-dashboard"), std::vector<json> {close});
    ASSERT_EQ(between("header").size(), 1u);
    EXPECT_EQ(between("header")[0]["command"], "start_drag");
    ASSERT_EQ(between("take-screenshot").size(), 1u);
    EXPECT_EQ(between("take-screenshot")[0]["command"], "open_overlay");
    ASSERT_EQ(between("view-images").size(), 1u);
    EXPECT_EQ(between("view-images")[0]["command"], "open_screenshots_dir");
}

TEST(Dashboard, SuggestionOutcomes)
{
    json r = dashboard();
    EXPECT_FALSE(r["invalidShown"]) << "an invalid address sends nothing";
    for (const char* name : {"created", "noContent"}) {
        EXPECT_EQ(r[name]["text"], "Suggestion submitted successfully!") << name;
        EXPECT_EQ(r[name]["kind"], "success");
        EXPECT_EQ(r[name]["nameAfter"], "") << "the form is reset";
    }
    EXPECT_EQ(r["serverError"]["text"], "Failed to submit suggestion. Please try again.");
    EXPECT_EQ(r["serverError"]["kind"], "error");
    // The spaces around the name matter: the form must keep what was typed, and the multipart test
    // looks for the same text in the body.
    EXPECT_EQ(r["serverError"]["nameAfter"], " Ada ") << "the fields keep their values";
    EXPECT_EQ(r["blocked"]["text"], "An error occurred while submitting your suggestion.");
    EXPECT_EQ(r["blocked"]["kind"], "error");
}

TEST(Dashboard, SuggestionIsSentAsFourMultipartFields)
{
    std::vector<testsupport::RecordedRequest> sent;
    for (auto& request : backend_requests)
        if (request.path == "/submit-contact")
            sent.push_back(request);
    // The four are created, noContent, serverError and blocked, so the blocked one reaches the
    // server too. A multipart form without custom headers needs no preflight request, which could
    // otherwise disturb the count.
    ASSERT_EQ(sent.size(), 4u) << "one request per valid submission, none for the invalid address";
    const auto& body = sent[0].body;
    std::vector<std::string> order;
    // This loop shows which fields are present, not their order, since it walks a fixed list; the
    // position checks below establish the order. "suggestion" is included to show that no field of
    // that name is sent.
    for (const char* field : {"name", "email", "subject", "message", "suggestion"}) {
        auto at = body.find(std::string("name=\"") + field + "\"");
        if (at != std::string::npos)
            order.push_back(field);
    }
    EXPECT_EQ(order, (std::vector<std::string> {"name", "email", "subject", "message"}));
    EXPECT_LT(body.find("name=\"name\""), body.find("name=\"email\""));
    EXPECT_LT(body.find("name=\"email\""), body.find("name=\"subject\""));
    EXPECT_LT(body.find("name=\"subject\""), body.find("name=\"message\""));
    // The blank line ends the part's headers and the next line break ends its value, so this
    // matches the complete value with both spaces.
    EXPECT_NE(body.find("\r\n\r\n Ada \r\n"), std::string::npos) << "sent exactly as typed";
    EXPECT_NE(body.find("ada@example.com"), std::string::npos);
    // Form encoding turns a line break in a text area into CR LF, whatever the page's script sees.
    EXPECT_NE(body.find("More\r\nshortcuts"), std::string::npos);
    EXPECT_EQ(sent[0].header("VERSION_KEY"), "");
    EXPECT_EQ(sent[0].header("AUTH_UUID"), "");
}

} // namespace

int main(int argc, char** argv)
{
    // Read before anything else in main, so only code that ran earlier can have set the mode.
    stdout_line_buffered_at_start = __flbf(stdout) != 0;
    ::testing::InitGoogleTest(&argc, argv);
    // The display has to exist before the environment starts the shell, and it lasts until main
    // returns, after the last test.
    testsupport::ProcessDisplay xvfb;
    ::testing::AddGlobalTestEnvironment(new Environment);
    return RUN_ALL_TESTS();
}
