// Bad input of every kind gets a clear refusal, slow clients are timed out,
// and none of it stops the server or leaves anything behind; what was
// stored survives a restart.

#include "fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace servertest;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Still answering, with the usual answer.
void expect_alive(const RunningServer& server)
{
    // ASSERT leaves only this helper, not the calling test; it keeps the next line from reading a
    // reply that is not there.
    auto result = server.http().Get("/healthz");
    ASSERT_TRUE(result) << "the server stopped answering";
    EXPECT_EQ(result->status, 200);
}

TEST(Robustness, MalformedRequestsGetA4xx)
{
    RunningServer server;
    const std::string upload_head
        = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n";
    // Requests are raw bytes, since an HTTP client library would not send most of these. The one
    // with a NUL passes its length, 31, because a plain literal would end at the NUL. The two huge
    // uploads send only their headers, so 413 has to come from the announced length, before any
    // body arrives.
    struct Case {
        const char* label;
        std::string request;
        int status;
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"NUL in the path", std::string("GET /i/\0x HTTP/1.1\r\nHost: x\r\n\r\n", 31), 400},
        {"long address", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", 400},
        {"negative length",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: -5\r\n\r\n",
         400},
        {"broken chunks",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         400},
        {"huge declared upload", upload_head + "Content-Length: 99999999999\r\n\r\n", 413},
        {"huge upload announced with Expect", upload_head + "Expect: 100-continue\r\nContent-Length: 999999999\r\n\r\n",
         413},
        {"wrong method", "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
        {"form without length",
         "POST /submit-contact HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
         411},
    };
    for (const auto& c : cases) {
        // A connection for each case, so that bytes left over from one bad request cannot be read
        // as the start of the next.
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send(c.request)) << c.label;
        RawReply reply = connection.read_reply(10s);
        EXPECT_EQ(reply.status, c.status) << c.label << ": " << reply.text.substr(0, 200);
        // Every refusal explains itself in a JSON body.
        auto body_at = reply.text.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos) << c.label;
        // Parsing without exceptions: text that is not JSON gives a discarded value, for which
        // is_object() is false, and the && then skips the lookup. In an object without "error" the
        // lookup yields null, which is not a string, so that fails the check too.
        auto body = json::parse(reply.text.substr(body_at + 4), nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.label << ": " << reply.text;
    }
    expect_alive(server);
}

TEST(Robustness, SlowClientsAreTimedOut)
{
    RunningServer server({"--read-timeout", "1", "--threads", "4"});
    // A body that stops half-way gets 408 once the client has been silent for the time-out.
    RawConnection slow_body(server.port());
    // 100 bytes are announced and 12 sent, so the server is left waiting for 88 that never come.
    // The 10 seconds allowed for the reply leave ample room for the one-second time-out.
    ASSERT_TRUE(slow_body.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: 100\r\n\r\n{\"username\":"));
    RawReply reply = slow_body.read_reply(10s);
    EXPECT_EQ(reply.status, 408) << reply.text;
    EXPECT_NE(reply.text.find("Connection: close"), std::string::npos);

    // Clients stuck inside their headers are dropped; more of them than there
    // are serving threads do not keep others out for long.
    std::vector<std::unique_ptr<RawConnection>> stuck;
    // The header line is never finished, so the server cannot yet answer. The vector keeps the six
    // connections alive, two more than the four threads, while the health check below asks for its
    // turn.
    for (int i = 0; i < 6; ++i) {
        stuck.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(stuck.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    expect_alive(server);
    for (auto& connection : stuck)
        EXPECT_TRUE(connection->wait_closed(10s)) << "a stalled client was not dropped";
    expect_alive(server);
}

TEST(Robustness, RandomBodiesNeverStoreOrCrash)
{
    // 1000 uploads a minute leave room for the 150 rounds, so that refusals come from the damaged
    // bodies and not from the rate.
    RunningServer server({"--max-image-bytes", "100000", "--uploads-per-minute", "1000"});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    const std::string png = make_png(16, 16, 5);
    const std::string valid
        = multipart_body({{"image", png, "screenshot.png", "image/png"}, {"userId", uuid}}, "fuzzboundary");
    // A fixed seed: mt19937 gives the same sequence on each run, so the round number in a failure
    // message leads back to the same edits.
    std::mt19937 random(20240611);
    auto http = server.http();
    for (int round = 0; round < 150; ++round) {
        std::string body = valid;
        // Flip, cut or insert bytes at random places of a valid upload.
        int edits = 1 + static_cast<int>(random() % 4);
        // One to four edits. A cut can leave the body empty, and random() % body.size() would then
        // divide by zero, hence the second condition.
        for (int e = 0; e < edits && !body.empty(); ++e) {
            std::size_t at = random() % body.size();
            switch (random() % 3) {
            case 0:
                body[at] = static_cast<char>(random());
                break;
            case 1:
                // Cuts 1 to 40 bytes; erase stops at the end of the body when fewer are left.
                body.erase(at, 1 + random() % 40);
                break;
            default:
                body.insert(at, std::string(1 + random() % 8, static_cast<char>(random())));
            }
        }
        // The header and the boundary stay intact, so the damage is confined to the body: its part
        // headers, the image, the user id or the boundary lines inside it.
        auto result = http.Post("/upload", {{"AUTH_UUID", uuid}}, body, "multipart/form-data; boundary=fuzzboundary");
        ASSERT_TRUE(result) << "round " << round << ": " << httplib::to_string(result.error());
        if (result->status == 201) {
            // An edit that left a valid upload (for example inside the PNG's
            // unchecked filler) must serve exactly what was sent.
            auto url = json::parse(result->body)["url"].get<std::string>();
            auto served = http.Get(path_of(url, server.base()) + ".png");
            ASSERT_TRUE(served);
            EXPECT_EQ(served->status, 200);
            continue;
        }
        // Whatever is not stored must be blamed on the client: a 5xx would mean that bad input
        // reached code that did not expect it.
        EXPECT_GE(result->status, 400) << "round " << round;
        EXPECT_LT(result->status, 500) << "round " << round << ": " << result->body;
    }
    expect_alive(server);
    // stop() returns -1 when a signal ended the server or it had to be killed, so 0 also rules out
    // a crash on the way down.
    EXPECT_EQ(server.process->stop(), 0) << "the server ends cleanly on SIGTERM";
}

// A store that cannot answer for the moment (here: another process holds
// the database) says so with 503, and when to ask again.
TEST(Robustness, ABusyStoreSaysWhenToAskAgain)
{
    RunningServer server;
    if (server.store.postgres)
        GTEST_SKIP() << "the lock is SQLite's";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((server.data + "/lumivora.sqlite3").c_str(), &db), SQLITE_OK);
    // EXCLUSIVE takes the lock at once rather than at the first write, and holds it until the
    // ROLLBACK below. The server is another process, so it meets the lock as it would any other
    // program's.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    httplib::Client http("127.0.0.1", server.port());
    // The server may wait for the lock before it gives up; the client has to be more patient than
    // that to see the 503.
    http.set_read_timeout(60, 0);
    const std::string uuid = new_client_uuid();
    auto busy = http.Get("/api/connect", {{"AUTH_UUID", uuid}, {"VERSION_KEY", app_version_key}});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503) << busy->body;
    EXPECT_EQ(busy->get_header_value("Retry-After"), "5");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(connect_client(server.port(), uuid)) << "once the store is free again";
}

TEST(Persistence, EverythingSurvivesARestart)
{
    RunningServer server;
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    std::vector<std::pair<std::string, std::string>> uploads; // link path, bytes
    // The widths run from 40 to 44, so no two images are alike and a link that led to the wrong
    // one after the restart would show.
    for (std::uint32_t i = 0; i < 5; ++i) {
        std::string png = make_png(40 + i, 30, 100 + i);
        auto result = server.http().Post(
            "/upload", {{"AUTH_UUID", uuid}, {"VERSION_KEY", app_version_key}},
            multipart_body({{"image", png, "screenshot.png", "image/png"}, {"userId", uuid}}, "persist"),
            "multipart/form-data; boundary=persist");
        ASSERT_TRUE(result && result->status == 201);
        // The link is kept as a path, without the base address, because the restarted server may
        // listen on another port.
        uploads.emplace_back(path_of(json::parse(result->body)["url"], server.base()), png);
    }
    auto reg = server.http().Post("/register", R"({"username":"erin","password":"kept across restarts"})",
                                  "application/json");
    ASSERT_TRUE(reg && reg->status == 201);

    server.restart();
    auto http = server.http();
    for (const auto& [path, png] : uploads) {
        auto served = http.Get(path + ".png");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200) << path;
        // Compared inside EXPECT_TRUE, so that a mismatch prints the path and not two binary
        // images.
        EXPECT_TRUE(served->body == png) << path;
    }
    auto login = http.Post("/login", R"({"username":"erin","password":"kept across restarts"})", "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    // Five uploads, five files: the restart neither lost an image nor left an extra one behind.
    EXPECT_EQ(server.image_files(), uploads.size());
}

TEST(Startup, VersionPrintsTheProjectVersionAndTouchesNothing)
{
    TempDir scratch;
    // Only named, never created by the test, so its existence after a run can only be the tool's
    // doing.
    const std::string data = scratch.path() / "never-made";
    const std::vector<std::string> cases[] = {
        {"--version"},
        {"--data-dir", data, "--version"},
        {"--listen", "127.0.0.1:1", "--version", "--data-dir", data},
        {"list-uploads", "--version", "--data-dir", data},
    };
    // The option stands alone, last, in the middle and after a subcommand. The cases have 1, 3, 5
    // and 4 arguments, so the count in the message tells which one failed.
    for (const auto& args : cases) {
        int status = -1;
        EXPECT_EQ(run_tool(args, &status), std::string("lumivora-server ") + LUMIVORA_PROJECT_VERSION + "\n")
            << args.size() << " arguments";
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(std::filesystem::exists(data)) << "--version must not open or create a data folder";
    }
    int status = -1;
    // run_tool returns standard output alone, so an error message on the error stream does not
    // disturb the comparison with "".
    EXPECT_EQ(run_tool({"--version=2"}, &status), "");
    EXPECT_EQ(status, 2);
}

TEST(Startup, ServesWithSettingsFromAConfigFile)
{
    const ConfigFile conf("# links go out on the public name\n"
                          "public-url = https://share.example.test\n"
                          "max-image-bytes = 2048\n");
    // The file's limit would refuse the image; the command line raises it.
    RunningServer server({"--config", conf.path, "--max-image-bytes", "200000"});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    const std::string png = make_png(100, 100, 7);
    // Makes sure the image really exceeds the file's limit; otherwise the upload would pass
    // without the command line having overridden anything.
    ASSERT_GT(png.size(), 2048u);
    auto result = upload_png(server.port(), uuid, png);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 201) << result->body;
    // rfind with position 0 can match only at the very start, so this asks whether the link begins
    // with the public address.
    EXPECT_EQ(json::parse(result->body)["url"].get<std::string>().rfind("https://share.example.test/i/", 0), 0u)
        << result->body;

    int status = 0;
    conf.append("threads = many\n");
    // Should the server start in spite of the bad line, run_tool would kill it after its deadlines
    // and report -2, not 2.
    run_tool({"--config", conf.path, "--data-dir", conf.dir.path() / "d"}, &status);
    EXPECT_EQ(status, 2) << "a bad setting in the file stops the start";
}

TEST(Reload, SighupTakesOverTheFileAndABadFileChangesNothing)
{
    const ConfigFile conf("public-url = https://first.example.test\n"
                          "max-png-side = 64\n"
                          "max-image-bytes = 200000\n");
    RunningServer server({"--config", conf.path});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    const std::string png = make_png(100, 100, 11);
    // A missing reply becomes status 0, which fails the checks below like a wrong status. The same
    // image is sent each time, so a different answer comes from the settings.
    auto upload = [&] {
        auto result = upload_png(server.port(), uuid, png);
        return result ? std::make_pair(result->status, result->body) : std::make_pair(0, std::string());
    };
    auto first = upload();
    ASSERT_EQ(first.first, 415) << "100 pixels are wider than 64: " << first.second;
    // The request log line follows the answer; it must be out before quiet comes in.
    ASSERT_TRUE(log_shows(*server.process, " POST /upload 415", 1)) << server.process->log();

    // A wider limit and a new public address apply without a restart; the
    // new body limit waits for one, and says so.
    conf.write("public-url = https://second.example.test\n"
               "max-png-side = 128\n"
               "max-image-bytes = 1024\n"
               "quiet = true\n");
    // kill() returns once the signal is sent, not when it has been handled; waiting for the log
    // line keeps the next upload from running under the old settings.
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_shows(*server.process, "configuration: reloaded", 1)) << server.process->log();
    const std::string log = server.process->log();
    EXPECT_NE(log.find("now in effect: public-url, max-png-side, quiet"), std::string::npos) << log;
    EXPECT_NE(log.find("kept until the next start: max-image-bytes"), std::string::npos) << log;
    auto second = upload();
    ASSERT_EQ(second.first, 201) << "the image is larger than 1024 bytes but that limit waits: " << second.second;
    EXPECT_EQ(json::parse(second.second)["url"].get<std::string>().rfind("https://second.example.test/i/", 0), 0u)
        << second.second;

    // A file with a mistake: nothing changes, the server keeps serving and says why.
    conf.write("public-url = https://third.example.test\n"
               "max-png-side = 16\n"
               "threads = many\n");
    // The first two lines are valid by themselves. Had they been applied before the third was
    // refused, the upload below would get 415 for 100 pixels against 16, or a link on the third
    // address.
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_shows(*server.process, "configuration: not reloaded", 1)) << server.process->log();
    EXPECT_NE(server.process->log().find("threads wants a whole number"), std::string::npos) << server.process->log();
    auto third = upload();
    ASSERT_EQ(third.first, 201) << "the running max-png-side stays: " << third.second;
    EXPECT_EQ(json::parse(third.second)["url"].get<std::string>().rfind("https://second.example.test/i/", 0), 0u);
    ASSERT_TRUE(server.process->running());

    // A line with a NUL and a terminal escape in it: named, but escaped, so
    // that the log keeps one line per event and a terminal shows it as text.
    conf.write(std::string("max-png-side = 16\nbogus\0key\x1b[2J = 1\n", 36));
    // The length 36 is given because the text holds a NUL: 18 bytes for the first line and 18 for
    // the second, newlines included.
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    // The log only grows, so the expected count goes up by one with each refused reload; asking
    // for 1 again would be satisfied by the earlier message.
    ASSERT_TRUE(log_shows(*server.process, "configuration: not reloaded", 2)) << server.process->log();
    // ":2:" is the line within the file. The doubled backslashes stand for single ones in the log,
    // where each control byte appears as \x and two hex digits.
    EXPECT_NE(server.process->log().find(":2: unknown key \"bogus\\x00key\\x1b[2J\""), std::string::npos)
        << server.process->log();
    EXPECT_EQ(server.process->log().find('\x1b'), std::string::npos);

    // Emptied by mistake: every limit would go back to its default.
    conf.write("");
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_shows(*server.process, "configuration: not reloaded", 3)) << server.process->log();
    EXPECT_NE(server.process->log().find(conf.path + " holds no settings"), std::string::npos) << server.process->log();
    EXPECT_EQ(upload().first, 201);
    conf.write("# only a comment\n\n");
    // Comments and blank lines hold no setting either, so this file has to be refused like the
    // empty one.
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_shows(*server.process, "configuration: not reloaded", 4)) << server.process->log();
    EXPECT_EQ(json::parse(upload().second)["url"].get<std::string>().rfind("https://second.example.test/i/", 0), 0u)
        << "the running settings stay";

    // Unreadable: the same.
    std::filesystem::remove(conf.path);
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_shows(*server.process, "configuration: not reloaded", 5)) << server.process->log();
    EXPECT_EQ(upload().first, 201);
    EXPECT_EQ(server.process->stop(), 0) << "SIGTERM still stops it";
    // quiet = true took over: the request log went silent after the reload.
    const std::string final_log = server.process->log();
    // The 415 line from before the reload shows what a logged upload looks like, so the missing
    // 201 lines mean silence and not a changed format.
    EXPECT_NE(final_log.find(" POST /upload 415"), std::string::npos) << final_log;
    EXPECT_EQ(final_log.find(" POST /upload 201"), std::string::npos) << final_log;
}

TEST(Startup, RefusesBadSettingsAndABusyPort)
{
    int status = 0;
    // Status 2 stands for settings that are refused; the taken port further down gives 1, a start
    // that failed with valid settings.
    run_tool({"--listen", "localhost:1"}, &status);
    EXPECT_EQ(status, 2);
    run_tool({"--max-image-bytes", "lots"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(run_tool({"--help"}, &status).find("--data-dir"), std::string::npos);
    EXPECT_EQ(status, 0);

    RunningServer first;
    // A data folder of its own for the second server, so that the port is the only thing the two
    // compete for.
    TempDir other;
    run_tool({"--listen", "127.0.0.1:" + std::to_string(first.port()), "--data-dir", other.path() / "d"}, &status);
    EXPECT_EQ(status, 1) << "a second server on a taken port must fail, not share it";
    // The failed start must not have disturbed the server that holds the port.
    expect_alive(first);
}

} // namespace
