// The server as an attacker meets it: slow and oversized requests, uploads
// from strangers and beyond quotas, lying images, aimed lockouts, forged
// forwarding headers; and the operator's commands and crash recovery.
// Every client is on loopback; extra client addresses are 127.0.0.x.

#include "fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

using namespace servertest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Content-Length is taken from body.size(), so head and body agree whatever the body holds.
// extra_headers is pasted in as it stands between Content-Type and Content-Length, so each header
// in it has to end with its own CRLF, as "AUTH_UUID: ...\r\n" does; without that it would run into
// the length line.
std::string json_post(const std::string& path, const std::string& body, const std::string& extra_headers = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra_headers
           + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The JSON library writes the text, so a quote or backslash in a name or password is escaped and
// the body stays one valid object with the two keys the login and registration tests send.
std::string credentials(const std::string& user, const std::string& password)
{
    return json {{"username", user}, {"password", password}}.dump();
}

// Parsing runs with exceptions turned off: a reply with no blank line, or with a body that is not
// JSON, gives a discarded value instead of throwing out of the parse.
json body_of(const RawReply& reply)
{
    // The first blank line ends the head; adding 4 skips its "\r\n\r\n" so that parsing starts at
    // the body.
    auto at = reply.text.find("\r\n\r\n");
    return json::parse(at == std::string::npos ? "" : reply.text.substr(at + 4), nullptr, false);
}

// Empty lines are dropped so that the size of the result is the number of records a command
// printed: "a\n\nb\n" gives 2, and no output at all gives 0, which the --until check in the
// operator test relies on.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The image identifier of an upload's answer.
std::string id_of(const httplib::Result& result)
{
    // The result is dereferenced without a check and a missing or non-string "id" throws, so
    // callers first establish that an answer came and that its status was 201.
    return json::parse(result->body)["id"].get<std::string>();
}

// Sixty-four unfinished requests stay open while an ordinary client makes 30 requests, and the
// slowest of those is held to 5 seconds. The checks on the answers come after the trickling thread
// is joined.
TEST(Hardening, SlowClientsDoNotStarveOthers)
{
    // Fewer serving threads than attackers, and a request deadline longer
    // than the attack, so that only the accept path can keep the server up.
    RunningServer server({"--threads", "8", "--request-timeout", "60", "--quiet"});
    // With --threads 8 this is eight unfinished requests for every serving thread, so a design
    // that ties a thread to a connection would have none left for the timed requests.
    constexpr int attackers = 64;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < attackers; ++i) {
        // Each from its own address: a per-address cap does not help here.
        slow.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0." + std::to_string(10 + i)));
        ASSERT_TRUE(slow.back()->connected()) << i;
        // Even connections stop inside a header value, so the trickled letters only lengthen that
        // line; odd ones stop after the first boundary with 1000000 bytes promised, so the letters
        // count as body. At most about 150 letters follow on each (30 s at 200 ms), so neither
        // kind of request ever becomes complete.
        const std::string start
            = i % 2 == 0 ? "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: "
                         : "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 1000000\r\n\r\n--b\r\n";
        ASSERT_TRUE(slow.back()->send(start)) << i;
    }
    // Set by the test and read by the trickling thread, hence atomic. The thread also uses `slow`
    // by reference, so the test leaves that vector alone until the join.
    std::atomic<bool> done {false};
    std::thread trickle([&] {
        // A byte on every connection every 200 ms, for at most 30 s.
        const auto until = Clock::now() + 30s;
        while (!done && Clock::now() < until) {
            for (auto& c : slow)
                c->send("a");
            std::this_thread::sleep_for(200ms);
        }
    });

    const std::string uuid = new_client_uuid();
    const std::string png = make_png(64, 48, 3);
    std::vector<double> seconds;
    // Failures are collected as text rather than asserted on the spot: a failed ASSERT would
    // return from the test while `trickle` is still joinable, and destroying a joinable
    // std::thread ends the whole process.
    std::vector<std::string> failures;
    // Times one request from call to result. The duration is recorded even when no answer came, so
    // a request that hung until the client gave up shows in the slowest time as well as in the
    // failures.
    auto timed = [&](const char* what, auto request, int expected) {
        auto start = Clock::now();
        httplib::Result result = request();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!result || result->status != expected)
            failures.push_back(std::string(what) + ": " + (result ? std::to_string(result->status) : "no answer"));
    };
    // Ten rounds of three requests give 30 timings. Within a round the connect comes before the
    // upload, since an upload from an identifier that never connected is refused with 403.
    for (int round = 0; round < 10; ++round) {
        auto http = server.http();
        timed(
            "healthz", [&] { return http.Get("/healthz"); }, 200);
        timed(
            "connect",
            [&] {
                return http.Get("/api/connect", {{"AUTH_UUID", uuid}, {"VERSION_KEY", app_version_key}});
            },
            200);
        timed(
            "upload", [&] { return upload_png(server.port(), uuid, png); }, 201);
    }
    done = true;
    trickle.join();

    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    double slowest = *std::max_element(seconds.begin(), seconds.end());
    EXPECT_LT(slowest, 5.0) << "a legitimate request waited behind the slow clients";
    std::printf("[slow-clients] %d trickling connections: %zu of %zu legitimate requests answered, slowest %.3f s\n",
                attackers, seconds.size() - failures.size(), seconds.size(), slowest);
}

// Four requests without their closing blank line fill the cap for one address. The test then looks
// at a fifth connection, at another address, at a place given back, and at what becomes of the
// connections still held.
TEST(Hardening, ConnectionsPerAddressAreCapped)
{
    RunningServer server({"--max-connections-per-address", "4"});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.7"));
        // One header line and no blank line: the request stays unfinished, so the connection goes
        // on occupying its place without being answered.
        ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\n"));
    }
    const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    RawReply fifth = raw_request(server.port(), "127.0.0.7", healthz);
    EXPECT_EQ(fifth.status, 429) << fifth.text;
    EXPECT_TRUE(body_of(fifth)["error"].is_string());
    EXPECT_EQ(raw_request(server.port(), "127.0.0.8", healthz).status, 200) << "another address is not affected";

    // A connection given up frees its place.
    held.pop_back();
    // The server notices the closed connection in its own time, so the request is repeated until
    // it gets 200 or ten seconds pass. Three connections are still held, so the repeated request
    // is the fourth and just fits.
    int status = 0;
    for (auto until = Clock::now() + 10s; Clock::now() < until && status != 200;)
        status = raw_request(server.port(), "127.0.0.7", healthz).status;
    EXPECT_EQ(status, 200);
    // And the held ones are dropped at the request deadline's end, not kept.
    for (auto& c : held)
        EXPECT_TRUE(c->wait_closed(20s));
}

// Four clients send about 12 MB of header lines at once. Two things are checked: that the server
// stops reading before the end, and that its resident size comes back to within 16 MiB of where it
// was.
TEST(Hardening, AMillionHeaderLinesAreRefusedEarly)
{
    RunningServer server({"--quiet"});
    auto http = server.http();
    // Ordinary requests come first so that memory the server takes on first use is already part of
    // the idle figure and is not blamed on the flood.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(http.Get("/healthz"));
    const long idle = resident_kib(server.process->pid());
    ASSERT_GT(idle, 0);

    // Each added line is 12 bytes, so a million of them after the 32 bytes of start give 12000032
    // bytes, and no blank line ever ends the head.
    std::string flood = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 1000000; ++i)
        flood += "X-Flood: 1\r\n";
    std::vector<std::thread> senders;
    std::vector<RawReply> replies(4);
    // Both vectors have their full size before the threads start and thread k writes only to slot
    // k, so no lock is needed; the slots are read after the joins.
    std::vector<std::size_t> sent(4, 0);
    for (int k = 0; k < 4; ++k) {
        senders.emplace_back([&, k] {
            RawConnection c(server.port(), "127.0.0." + std::to_string(20 + k));
            // The flood goes out in 64 KiB pieces, 184 in all, so that a refused send shows how
            // far the server let the client get.
            for (std::size_t at = 0; at < flood.size(); at += 64 * 1024) {
                if (!c.send(flood.substr(at, 64 * 1024)))
                    break;
                // Counts whole pieces, the last one included: after 183 pieces this is 11993088,
                // still below the flood's 12000032, and after the 184th it is 12058624. The later
                // check with flood.size() therefore fails exactly when the final piece was
                // accepted as well.
                sent[k] = at + 64 * 1024;
            }
            // Read even after a failed send, because the refusal may already be waiting on this
            // side; when nothing can be read the status is 0, which the check allows.
            replies[k] = c.read_reply(10s);
        });
    }
    for (auto& t : senders)
        t.join();
    long peak_after = resident_kib(server.process->pid());
    for (int k = 0; k < 4; ++k) {
        // The refusal may be lost to the reset that the unread rest causes;
        // either way the server stopped reading long before the end.
        EXPECT_TRUE(replies[k].status == 431 || replies[k].status == 0) << replies[k].text.substr(0, 200);
        EXPECT_LT(sent[k], flood.size()) << "the server read the whole flood";
    }
    long after = peak_after;
    // Freed memory may go back to the system with a delay, so the size is polled for up to 15 s.
    // The bound is in KiB: 16 * 1024 is 16 MiB above idle.
    for (auto until = Clock::now() + 15s; Clock::now() < until && after > idle + 16 * 1024;) {
        std::this_thread::sleep_for(100ms);
        after = resident_kib(server.process->pid());
    }
    EXPECT_LE(after, idle + 16 * 1024) << "resident size stays near idle";
    EXPECT_TRUE(http.Get("/healthz"));
    std::printf("[header-flood] 4 x %.1f MB of header lines: resident %ld KiB idle, %ld KiB right after, %ld KiB "
                "settled\n",
                flood.size() / 1e6, idle, peak_after, after);
}

TEST(Hardening, MemoryReturnsToIdleAfterLargeRefusedUploads)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine on purpose, so the
    // server's resident size says nothing about its own allocations there.
    GTEST_SKIP() << "resident size is not the program's own under AddressSanitizer";
#endif
    // The rate limit is raised because one client makes sixteen uploads in quick succession; a 429
    // would refuse them for another reason and the 415 expected below would not appear.
    RunningServer server({"--quiet", "--uploads-per-minute", "1000"});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    auto http = server.http();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(http.Get("/healthz"));
    const long idle = resident_kib(server.process->pid());
    // Two rounds of eight 20 MB bodies at once that read in full and are
    // then refused (no PNG): the buffers are large, freed, and must not stay.
    std::string junk(20u * 1024 * 1024, 'j');
    // Eight bytes replace eight, so the body stays 20 MiB; it now begins with the PNG signature
    // while the rest is still junk.
    junk.replace(0, 8, "\x89PNG\r\n\x1a\n");
    // Eight uploads run together, so about 160 MiB of bodies can be in flight in a round. The
    // second round shows whether memory from the first is used again or piles up.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> senders;
        std::vector<int> statuses(8, 0);
        for (int k = 0; k < 8; ++k) {
            senders.emplace_back([&, k] {
                auto result = upload_png(server.port(), uuid, junk);
                // 0 stands for no answer, so a dropped connection fails the 415 check below
                // instead of being dereferenced.
                statuses[k] = result ? result->status : 0;
            });
        }
        for (auto& t : senders)
            t.join();
        for (int status : statuses)
            EXPECT_EQ(status, 415);
    }
    long peak = resident_kib(server.process->pid());
    // The loop starts from the size right after the uploads and ends as soon as it is within 16
    // MiB of idle, so a server that gives memory back at once costs no waiting.
    long after = peak;
    for (auto until = Clock::now() + 15s; Clock::now() < until && after > idle + 16 * 1024;) {
        std::this_thread::sleep_for(100ms);
        after = resident_kib(server.process->pid());
    }
    EXPECT_LE(after, idle + 16 * 1024) << "resident size stays high after the uploads ended";
    std::printf("[large-bodies] 2 x 8 refused 20 MB uploads: resident %ld KiB idle, %ld KiB right after, %ld KiB "
                "settled\n",
                idle, peak, after);
}

// Identifier and image are the same in both uploads; the one thing that changes between 403 and
// 201 is the connect in the middle. The file count shows that the refusal left nothing in the
// store.
TEST(Hardening, OnlyConnectedClientsMayUpload)
{
    RunningServer server;
    const std::string uuid = new_client_uuid();
    const std::string png = make_png(20, 10, 1);
    auto refused = upload_png(server.port(), uuid, png);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(json_of(refused)["error"].is_string());
    EXPECT_EQ(server.image_files(), 0u);

    ASSERT_TRUE(connect_client(server.port(), uuid));
    auto stored = upload_png(server.port(), uuid, png);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 201);
    EXPECT_EQ(server.image_files(), 1u);
}

// Each limit lets two uploads of `png` through and refuses the third with
// `status`; the storage cap counts every client, the others one client each.
struct QuotaCase {
    const char* label;
    std::vector<std::string> args;
    // When true, the third upload comes from a client that has stored nothing itself, so a refusal
    // can only come from a total over all clients and not from a limit of its own.
    bool third_from_another_client;
    int status;
};

// Used by the test on one server and by the one with two servers on a shared database, so both
// hold the server to the same limits and answers.
std::vector<QuotaCase> quota_cases(const std::string& png)
{
    // Room for two uploads and not for three: an image of 200 bytes gives 500, which admits 400
    // and refuses 600. Multiplying before dividing keeps the half in whole numbers.
    const std::string twice_and_a_half = std::to_string(png.size() * 5 / 2);
    return {
        {"uploads per day", {"--daily-uploads", "2"}, false, 429},
        {"bytes per day", {"--daily-upload-bytes", twice_and_a_half}, false, 429},
        {"uploads per minute", {"--uploads-per-minute", "2"}, false, 429},
        {"total storage", {"--max-storage-bytes", twice_and_a_half}, true, 507},
    };
}

TEST(Hardening, QuotasRatesAndTheStorageCap)
{
    const std::string png = make_png(40, 40, 9);
    for (const QuotaCase& c : quota_cases(png)) {
        // Every case gets a server of its own, so no count from an earlier limit carries over.
        RunningServer server(c.args);
        const std::string first = new_client_uuid();
        const std::string other = new_client_uuid();
        ASSERT_TRUE(connect_client(server.port(), first) && connect_client(server.port(), other));
        for (int i = 0; i < 2; ++i) {
            auto ok = upload_png(server.port(), first, png);
            ASSERT_TRUE(ok && ok->status == 201) << c.label << " upload " << i;
        }
        auto over = upload_png(server.port(), c.third_from_another_client ? other : first, png);
        ASSERT_TRUE(over) << c.label;
        EXPECT_EQ(over->status, c.status) << c.label << ": " << over->body;
        EXPECT_TRUE(json_of(over)["error"].is_string()) << c.label;
        // Retry-After is asked for where waiting helps, that is for the day and minute limits; the
        // 507 of a full store has no such requirement here.
        if (c.status == 429) {
            EXPECT_TRUE(over->has_header("Retry-After")) << c.label;
        }
        EXPECT_EQ(server.image_files(), 2u) << c.label << ": a refused upload stores nothing";
    }
    // Without any limit reached, a second client is not held to the first one's quota.
    RunningServer server({"--daily-uploads", "1"});
    // Client b uploads after a has been refused, so its 201 shows that the quota is kept per
    // identifier and not for the server as a whole.
    const std::string a = new_client_uuid(), b = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), a) && connect_client(server.port(), b));
    EXPECT_EQ(upload_png(server.port(), a, png)->status, 201);
    EXPECT_EQ(upload_png(server.port(), a, png)->status, 429);
    EXPECT_EQ(upload_png(server.port(), b, png)->status, 201);
}

// One server meets two identifiers, and the single difference between them is the allow command.
// The stranger is tried again at the end, after the list is no longer empty.
TEST(Hardening, InvitationModeAcceptsOnlyAllowedClients)
{
    RunningServer server({"--invite-only"});
    const std::string stranger = new_client_uuid();
    const std::string invited = new_client_uuid();
    auto http = server.http();
    auto refused = http.Get("/api/connect", {{"AUTH_UUID", stranger}, {"VERSION_KEY", app_version_key}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(json_of(refused)["error"].is_string());
    EXPECT_EQ(upload_png(server.port(), stranger, make_png(8, 8, 1))->status, 403);

    int status = -1;
    // The command runs as a separate process while the server is up, and the connect right after
    // it must succeed: an invitation takes effect without a restart.
    run_tool(with(server, {"allow", invited}), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(connect_client(server.port(), invited));
    EXPECT_EQ(upload_png(server.port(), invited, make_png(8, 8, 1))->status, 201);
    EXPECT_FALSE(connect_client(server.port(), stranger)) << "allowing one identifier lets in no other";
}

// Each file goes through the real upload route from a connected client, so a 415 can only be about
// the image. At the end nothing may be stored, and a plain image must still pass, which rules out
// a server that refuses everything.
TEST(Hardening, LyingAndBrokenImagesAreRefused)
{
    RunningServer server;
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    std::string bad_crc = make_png(30, 30, 4);
    // The 8 signature bytes and the 25 of IHDR (4 length, 4 type, 13 data, 4 CRC) put the next
    // chunk at byte 33. Twenty further is byte 53, past that chunk's length and type and 12 bytes
    // into its data. One flipped bit there no longer matches the stored CRC.
    bad_crc[8 + 25 + 20] ^= 0x20; // inside the IDAT chunk
    std::string not_deflate("\x89PNG\r\n\x1a\n", 8);
    // The length 13 is given explicitly because the data begins with a zero byte; as a plain C
    // string it would come out empty.
    append_chunk(not_deflate, "IHDR", std::string("\0\0\0\x10\0\0\0\x10\x08\0\0\0\0", 13));
    // A zlib stream has 8 in the low four bits of its first byte; 'z' is 0x7A and has 10 there, so
    // these bytes fail at the very start of inflation.
    append_chunk(not_deflate, "IDAT", std::string(300, 'z'));
    append_chunk(not_deflate, "IEND", "");
    // The shape of the animation that took a viewer to 5.5 GB: 350 frames of
    // 4096 x 4096, each decoding to 16 MiB, in a file of a few MB.
    const std::string animation_bomb
        = animated_png(png_from_rows(4096, 4096, 8, 0, std::string(4096 * 4097, '\0'), 9), 350);
    // Row data carries one filter byte per row. The inflation bomb is therefore 2500 rows of 1 +
    // 5000 * 4 = 20001 bytes, about 50 MB that compress to very little. The last case supplies 10
    // rows of 31 bytes under a header that promises 30, and the 65536 x 65536 one supplies 64
    // bytes in all.
    const std::pair<const char*, std::string> cases[] = {
        {"animated PNG, 350 frames of 4096 x 4096", animation_bomb},
        {"animated PNG, 2 small frames", animated_png(make_png(30, 30, 4), 2)},
        {"65536 x 65536 in a few bytes", png_from_rows(65536, 65536, 8, 0, std::string(64, '\0'), 9)},
        {"inflation bomb", png_from_rows(5000, 2500, 8, 6, std::string(2500 * 20001, '\0'), 9)},
        {"broken CRC", bad_crc},
        {"pixels that are no compressed stream", not_deflate},
        {"fewer rows than the header says", png_from_rows(30, 30, 8, 0, std::string(10 * 31, '\0'), 6)},
    };
    for (const auto& [label, png] : cases) {
        auto result = upload_png(server.port(), uuid, png);
        ASSERT_TRUE(result) << label;
        EXPECT_EQ(result->status, 415) << label << ": " << result->body;
        EXPECT_TRUE(json_of(result)["error"].is_string()) << label;
        // For both animated files the answer must also name the reason, so that a refusal for some
        // other cause, such as size, does not pass for the animation check.
        if (std::string_view(label).starts_with("animated")) {
            EXPECT_NE(result->body.find("animated"), std::string::npos) << label << ": " << result->body;
        }
    }
    EXPECT_EQ(server.image_files(), 0u);
    EXPECT_EQ(upload_png(server.port(), uuid, make_png(30, 30, 4))->status, 201) << "a true image still passes";
}

// Media types and their parameter names are compared without regard to
// case, on every endpoint that takes a body; no spelling may reach the
// library's reader for the other kind of body (a 500).
TEST(Hardening, MediaTypesCompareWithoutCase)
{
    RunningServer server({"--registrations-per-address", "100", "--registrations-per-hour", "100"});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    const std::string owner = credentials("owner", "the right password");
    ASSERT_EQ(raw_request(server.port(), "127.0.0.1", json_post("/register", owner)).status, 201);
    // Uploads a new image at every call and returns the path part of its delete link, so each
    // delete case has a live image of its own.
    auto delete_path = [&] {
        auto stored = upload_png(server.port(), uuid, make_png(6, 6, 9));
        return path_of(json_of(stored)["delete_url"], server.base());
    };

    // All spellings use the boundary aaa, which is also the one the two form bodies are built
    // with, so one body fits every one of these headers.
    const std::vector<std::string> multipart = {
        "multipart/form-data; boundary=aaa",
        "MULTIPART/FORM-DATA; BOUNDARY=aaa",
        "Multipart/Form-Data; Boundary=\"aaa\"",
        "multipart/form-data; boundary=aaa; charset=utf-8",
        "MULTIPART/FORM-DATA; CHARSET=UTF-8; BOUNDARY=aaa",
    };
    const std::vector<std::string> json_types = {
        "application/json",
        "APPLICATION/JSON",
        "Application/Json; Charset=UTF-8",
    };
    // The image part names its own type in capitals too, so the comparison without case is tested
    // inside the form as well as in the request's header.
    const std::string image_form
        = multipart_body({{"image", make_png(9, 9, 3), "screenshot.png", "IMAGE/PNG"}, {"userId", uuid}}, "aaa");
    const std::string contact_form = multipart_body(
        {{"name", "Ann"}, {"email", "ann@example.com"}, {"subject", "Hello"}, {"message", "A suggestion."}}, "aaa");
    int n = 0;
    // A new name for every call, because a second registration of the same name would be refused
    // as taken and hide what the media type did.
    auto next_user = [&] { return credentials("user" + std::to_string(n++), "long enough pw"); };
    struct Case {
        std::string path;
        std::vector<std::string> types;
        // A function rather than a string, since it is called once per request: /register needs a
        // different user for every spelling, while the other cases return the same text each time.
        std::function<std::string()> body;
        int status;
        std::string extra_headers;
    };
    const std::string auth = "AUTH_UUID: " + uuid + "\r\n";
    // The rule behind the table: the kind of body a route takes gives its success status, the
    // other kind gives 415, and /api/connect answers 405 to a POST whatever the type. Every
    // spelling of a type must give the same result.
    std::vector<Case> cases = {
        {"/upload", multipart, [&] { return image_form; }, 201, auth},
        {"/upload", json_types, [&] { return std::string("{}"); }, 415, auth},
        {"/submit-contact", multipart, [&] { return contact_form; }, 201, ""},
        {"/submit-contact", json_types, [&] { return std::string("{}"); }, 415, ""},
        {"/register", json_types, next_user, 201, ""},
        {"/register", multipart, [&] { return contact_form; }, 415, ""},
        {"/login", json_types, [&] { return owner; }, 200, ""},
        {"/login", multipart, [&] { return contact_form; }, 415, ""},
        {"/logout", multipart, [&] { return contact_form; }, 415, ""},
        {"/api/connect", multipart, [&] { return contact_form; }, 405, ""},
        {"/api/connect", json_types, [&] { return std::string("{}"); }, 405, ""},
    };
    // One case per spelling, each with its own image, so the outcome of one delete request cannot
    // change what the next one finds.
    for (const std::string& type : multipart)
        cases.push_back({delete_path(), {type}, [&] { return contact_form; }, 415, ""});
    for (const Case& c : cases) {
        for (const std::string& type : c.types) {
            const std::string body = c.body();
            // The request is written by hand so that the Content-Type reaches the server exactly
            // as spelled. Connection: close asks the server to end the connection after its
            // answer.
            RawReply reply = raw_request(server.port(), "127.0.0.1",
                                         "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\n"
                                             + c.extra_headers + "Content-Length: " + std::to_string(body.size())
                                             + "\r\nConnection: close\r\n\r\n" + body);
            EXPECT_EQ(reply.status, c.status) << "POST " << c.path << " as " << type << ": " << reply.text;
        }
    }
    // Calling an empty std::function throws std::bad_function_call; looking for its name in the
    // log catches that even where the status happened to be the expected one.
    EXPECT_EQ(server.process->log().find("bad_function_call"), std::string::npos) << server.process->log();
}

TEST(Hardening, WrongLoginsElsewhereDoNotLockTheOwnerOut)
{
    RunningServer server;
    const std::string owner = credentials("owner", "the right password");
    ASSERT_EQ(raw_request(server.port(), "127.0.0.3", json_post("/register", owner)).status, 201);
    // Five wrong guesses from one address each get the ordinary 401; it is the sixth attempt from
    // there that meets the limit.
    for (int i = 0; i < 5; ++i) {
        RawReply wrong = raw_request(server.port(), "127.0.0.2",
                                     json_post("/login", credentials("owner", "guess " + std::to_string(i))));
        EXPECT_EQ(wrong.status, 401) << i;
    }
    // The guesser is slowed down where it guesses from, even with the right password...
    RawReply guesser = raw_request(server.port(), "127.0.0.2", json_post("/login", owner));
    EXPECT_EQ(guesser.status, 429);
    EXPECT_NE(guesser.text.find("Retry-After:"), std::string::npos);
    // ...but the owner, elsewhere, is not.
    EXPECT_EQ(raw_request(server.port(), "127.0.0.3", json_post("/login", owner)).status, 200);
    // An address that took no part in registering or guessing gets in too, so the owner is not
    // tied to the address used before.
    EXPECT_EQ(raw_request(server.port(), "127.0.0.4", json_post("/login", owner)).status, 200);
}

TEST(Hardening, RegistrationsAreBoundedPerAddressAndInTotal)
{
    RunningServer server({"--registrations-per-address", "2", "--registrations-per-hour", "3"});
    const std::pair<const char*, int> steps[] = {
        {"127.0.0.2", 201}, {"127.0.0.2", 201}, {"127.0.0.2", 429}, // the address's two
        {"127.0.0.3", 201},                                         // the third of the hour
        {"127.0.0.4", 429}, {"127.0.0.5", 429},                     // none left for anyone
    };
    int n = 0;
    for (const auto& [source, status] : steps) {
        // Each step has its own user name, so a refusal cannot come from a name that is already
        // taken.
        RawReply reply = raw_request(server.port(), source,
                                     json_post("/register", credentials("user" + std::to_string(n), "long enough pw")));
        EXPECT_EQ(reply.status, status) << "registration " << n << " from " << source;
        ++n;
    }
}

TEST(Hardening, ForwardingHeadersCountOnlyFromTrustedProxies)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* header;
        int second_client_status;
    } cases[] = {
        {"trusted proxy, X-Forwarded-For", {"--trusted-proxy", "127.0.0.1"}, "X-Forwarded-For", 201},
        {"trusted proxy network, Forwarded", {"--trusted-proxy", "127.0.0.0/8"}, "Forwarded", 201},
        {"no trusted proxy: header ignored", {}, "X-Forwarded-For", 429},
        {"another proxy trusted: header ignored", {"--trusted-proxy", "192.0.2.1"}, "X-Forwarded-For", 429},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--registrations-per-address", "1"});
        RunningServer server(args);
        auto from = [&](const std::string& client) {
            std::string value = std::string(c.header) == "Forwarded" ? "for=" + client : client;
            return std::string(c.header) + ": " + value + "\r\n";
        };
        auto reg = [&](int n, const std::string& client) {
            return raw_request(
                       server.port(), "127.0.0.1",
                       json_post("/register", credentials("name" + std::to_string(n), "long enough pw"), from(client)))
                .status;
        };
        EXPECT_EQ(reg(1, "203.0.113.1"), 201) << c.label;
        // The same client again with a new user name: the 429 is expected in all four cases and
        // shows that the limit is in force before the second client is judged.
        EXPECT_EQ(reg(2, "203.0.113.1"), 429) << c.label << ": the same client again";
        EXPECT_EQ(reg(3, "203.0.113.2"), c.second_client_status) << c.label << ": a second client";
    }
}

TEST(Operator, ListUsageDeleteAndRetention)
{
    RunningServer server;
    const std::string a = new_client_uuid(), b = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), a) && connect_client(server.port(), b));
    std::map<std::string, std::string> ids; // id -> owner
    std::map<std::string, std::size_t> sizes;
    for (int i = 0; i < 4; ++i) {
        // The first three images belong to a and the last to b; sizes and owners are noted by
        // identifier so that the listing and the usage totals can be checked against what was
        // really sent.
        const std::string& owner = i < 3 ? a : b;
        const std::string png = make_png(20 + i, 20, 50 + i);
        auto result = upload_png(server.port(), owner, png);
        ASSERT_TRUE(result && result->status == 201);
        ids[id_of(result)] = owner;
        sizes[id_of(result)] = png.size();
    }
    const std::vector<std::string> dir = server.tool_args();
    // Takes its arguments by value because it appends the options that point the command at this
    // server's records. The exit status is checked here with EXPECT, since ASSERT cannot be used
    // in a function that returns a value.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.end(), dir.begin(), dir.end());
        int status = -1;
        std::string out = run_tool(args, &status);
        EXPECT_EQ(status, 0) << args[0];
        return out;
    };

    auto listed = lines_of(tool({"list-uploads", "--client", a}));
    ASSERT_EQ(listed.size(), 3u);
    for (const std::string& line : listed) {
        json entry = json::parse(line);
        const std::string id = entry["id"];
        // Looking up an identifier that was never uploaded gives an empty owner, which is not a,
        // so a foreign entry in the listing fails here.
        EXPECT_EQ(ids[id], a);
        EXPECT_EQ(entry["size"].get<std::size_t>(), sizes[id]);
        EXPECT_EQ(entry["client"], a);
    }
    EXPECT_EQ(lines_of(tool({"list-uploads"})).size(), 4u);
    EXPECT_EQ(lines_of(tool({"list-uploads", "--until", "2000-01-01"})).size(), 0u) << "by date";

    std::int64_t a_bytes = 0, all_bytes = 0;
    for (const auto& [id, owner] : ids) {
        all_bytes += static_cast<std::int64_t>(sizes[id]);
        if (owner == a)
            a_bytes += static_cast<std::int64_t>(sizes[id]);
    }
    bool saw_a = false;
    for (const std::string& line : lines_of(tool({"usage"}))) {
        json u = json::parse(line);
        // The line with a "total" key sums up all clients and must match all four images; the
        // others stand for one client each, and of those a's is compared.
        if (u.contains("total")) {
            EXPECT_EQ(u["images"], 4);
            EXPECT_EQ(u["bytes"].get<std::int64_t>(), all_bytes);
        } else if (u["client"] == a) {
            saw_a = true;
            EXPECT_EQ(u["images"], 3);
            EXPECT_EQ(u["bytes"].get<std::int64_t>(), a_bytes);
        }
    }
    // Without this, output that left out a's line would pass unnoticed, because the checks in the
    // loop would simply not run.
    EXPECT_TRUE(saw_a);

    // Deleted means both that the page answers 404 and that no file is left. Files lie in a folder
    // named after the first two characters of the identifier, so one starting with "ab" is looked
    // for in images/ab.
    auto gone = [&](const std::string& id) {
        auto page = server.http().Get("/i/" + id + ".png");
        return page && page->status == 404
               && !std::filesystem::exists(server.data + "/images/" + id.substr(0, 2) + "/" + id + ".png");
    };
    // One image of b.
    std::string b_id;
    for (const auto& [id, owner] : ids)
        if (owner == b)
            b_id = id;
    tool({"delete-upload", b_id});
    EXPECT_TRUE(gone(b_id));
    // All of a's.
    tool({"delete-client-uploads", a});
    for (const auto& [id, owner] : ids)
        EXPECT_TRUE(gone(id)) << id;
    EXPECT_EQ(server.image_files(), 0u);

    // Retention: an image made ten days ago goes, a new one stays; by the
    // command, and by the server itself when it runs with --retention-days.
    std::vector<std::string> fresh;
    for (int i = 0; i < 3; ++i) {
        auto result = upload_png(server.port(), b, make_png(9, 9, 70 + i));
        ASSERT_TRUE(result && result->status == 201);
        fresh.push_back(id_of(result));
    }
    // 864000 seconds are ten days, twice the five-day limit used by the command and by the server
    // below.
    auto age = [&](const std::string& id) {
        server.sql("UPDATE images SET created_at = created_at - 864000 WHERE id = $1", {id});
    };
    age(fresh[0]);
    // Just one of the three images has been aged at this point, so the command has to report
    // exactly one deletion.
    EXPECT_NE(tool({"prune", "--older-than-days", "5"}).find("deleted 1 image"), std::string::npos);
    EXPECT_TRUE(gone(fresh[0]));
    age(fresh[1]);
    // The second image is aged before the restart and the option is added to the arguments of that
    // restart, so the deletion polled for below is the server's own work and not the command's.
    server.extra = {"--retention-days", "5"};
    server.restart();
    bool pruned = false;
    for (auto until = Clock::now() + 10s; Clock::now() < until && !pruned;) {
        pruned = gone(fresh[1]);
        if (!pruned)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(pruned) << "the server applies its retention itself";
    // The third image was never aged; it has to outlive both the command and the server's own
    // pass.
    auto kept = server.http().Get("/i/" + fresh[2] + ".png");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
}

namespace {

// The clock is moved the way the records see it: every image record, and
// the time the server last saw (its data folder's `clock`), shifted by the
// same amount the other way. Records 100 days old with a time last seen 100
// days ago are what a server started 100 days ahead meets.
void shift_time_seen(const std::string& data_dir, std::int64_t seconds)
{
    // The server has to be stopped before this is called, or it could write its own time over the
    // shifted one. The file is one line of comment followed by two numbers, and the same form is
    // written back.
    const std::string path = data_dir + "/clock";
    std::ifstream in(path);
    std::string comment;
    long long seen = 0, accepted = 0;
    // An ASSERT in a helper returns from the helper alone: the calling test goes on, though it is
    // already marked as failed.
    ASSERT_TRUE(std::getline(in, comment) && in >> seen >> accepted)
        << "the server records the time it saw in " << path;
    in.close();
    char text[96];
    // The numbers are padded to 20 digits as in the file. With the separators they take 43 of the
    // 95 usable characters, so the comment line may be up to 52 long before snprintf cuts the
    // text. An accepted time of 0 stays 0 instead of becoming a shifted time.
    std::snprintf(text, sizeof text, "%s\n%020lld %020lld\n", comment.c_str(), seen + seconds,
                  accepted == 0 ? 0 : accepted + seconds);
    std::ofstream(path, std::ios::trunc) << text;
}

bool wait_for_log(const RunningServer& server, const std::string& text, std::chrono::seconds deadline = 10s)
{
    return log_shows(*server.process, text, 1, deadline);
}

// Looks every 50 ms and returns at the first sight of the file; false means that the deadline
// passed without it.
bool wait_for_file(const std::string& path, std::chrono::seconds deadline = 10s)
{
    for (auto until = Clock::now() + deadline; Clock::now() < until; std::this_thread::sleep_for(50ms))
        if (std::filesystem::exists(path))
            return true;
    return false;
}

} // namespace

// With 90 days of retention and every image made to look 100 days old, all four are due at once.
// They must stay until the operator confirms the clock, and must go afterwards.
TEST(Operator, RetentionWaitsForAClockThatJumped)
{
    constexpr std::int64_t days = 24 * 3600;
    struct Case {
        const char* label;
        bool time_seen_kept; // else the data folder has none, as before this server kept it
    } cases[] = {
        {"the clock 100 days ahead of the records and of the time last seen", true},
        {"the clock 100 days ahead of the records, no time seen before", false},
    };
    for (const Case& c : cases) {
        RunningServer server({"--retention-days", "90"});
        const std::string uuid = new_client_uuid();
        ASSERT_TRUE(connect_client(server.port(), uuid));
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) {
            auto result = upload_png(server.port(), uuid, make_png(8, 8, 200 + i));
            ASSERT_TRUE(result && result->status == 201) << c.label;
            ids.push_back(id_of(result));
        }
        // The file has to exist before the server is stopped: one case rewrites it and the other
        // removes it to stand for a data folder that never had one.
        ASSERT_TRUE(wait_for_file(server.data + "/clock")) << c.label << ": the server records the time it saw";
        server.process->stop();
        // Done while the server is stopped, so that it cannot run a pass or record the time
        // between this change and the one to the clock file. 100 days are 8640000 seconds.
        server.sql("UPDATE images SET created_at = created_at - " + std::to_string(100 * days));
        if (c.time_seen_kept)
            shift_time_seen(server.data, -100 * days);
        else
            std::filesystem::remove(server.data + "/clock");
        server.restart();

        EXPECT_TRUE(wait_for_log(server, "clock: nothing is deleted by age until the clock is confirmed"))
            << c.label << ": " << server.process->log();
        // A retention pass that had deleted would have done so before its log line.
        for (const std::string& id : ids)
            EXPECT_EQ(server.http().Get("/i/" + id + ".png")->status, 200) << c.label << ": " << id << " kept";

        // The operator says the clock is right: the images are 100 days old.
        int status = -1;
        const std::string said = run_tool(with(server, {"confirm-clock"}), &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_NE(said.find("clock confirmed"), std::string::npos) << said;
        // Confirming is done by a separate process; SIGHUP makes the running server take notice,
        // and its log then shows the confirmation followed by the deletion that had been held
        // back.
        ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
        EXPECT_TRUE(wait_for_log(server, "clock: confirmed")) << c.label << ": " << server.process->log();
        EXPECT_TRUE(wait_for_log(server, "retention: deleted 4 images")) << c.label << ": " << server.process->log();
        for (const std::string& id : ids)
            EXPECT_EQ(server.http().Get("/i/" + id + ".png")->status, 404) << c.label << ": " << id;
    }
}

// After the clock went back 25 hours, yesterday's uploads are stamped in the
// future: they are not of the last 24 hours, and do not hold the quota.
TEST(Hardening, QuotasDoNotCountRecordsFromTheFuture)
{
    // A day's quota of three is used up, records and last seen time are then moved 25 hours ahead,
    // and the same client must have its full three uploads again, no more.
    RunningServer server({"--daily-uploads", "3", "--retention-days", "30"});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto result = upload_png(server.port(), uuid, make_png(8, 8, 300 + i));
        ASSERT_TRUE(result && result->status == 201);
        ids.push_back(id_of(result));
    }
    EXPECT_EQ(upload_png(server.port(), uuid, make_png(8, 8, 310))->status, 429) << "the day's three are used";
    ASSERT_TRUE(wait_for_file(server.data + "/clock"));
    server.process->stop();
    // 25 hours rather than 24, so that the records stay ahead of the clock for the whole test. The
    // time last seen moves with them, which is the state a clock set back by 25 hours leaves
    // behind.
    server.sql("UPDATE images SET created_at = created_at + " + std::to_string(25 * 3600));
    shift_time_seen(server.data, 25 * 3600);
    server.restart();

    for (int i = 0; i < 3; ++i) {
        auto result = upload_png(server.port(), uuid, make_png(8, 8, 320 + i));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 201) << "upload " << i << " after the clock went back: " << result->body;
    }
    auto over = upload_png(server.port(), uuid, make_png(8, 8, 330));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 429) << "the uploads of the present day still count";
    EXPECT_TRUE(wait_for_log(server, "ahead of the clock")) << server.process->log();
    // Records from the future are left out of the quota but are otherwise kept: their images are
    // still served.
    for (const std::string& id : ids)
        EXPECT_EQ(server.http().Get("/i/" + id + ".png")->status, 200) << id;
}

// The two exit codes differ on purpose: a well-formed identifier with no image behind it gives 1,
// while a word that is not a client identifier at all gives 2.
TEST(Operator, CommandsRefuseWhatIsNotThere)
{
    RunningServer server;
    int status = -1;
    run_tool(with(server, {"delete-upload", std::string(32, 'a')}), &status);
    EXPECT_EQ(status, 1);
    run_tool(with(server, {"allow", "nope"}), &status);
    EXPECT_EQ(status, 2);
}

TEST(Crash, KillDuringUploadsLeavesNoOrphanAndLosesNoAnswer)
{
    // Forty clients upload at once from the same address, so both the connection cap and the
    // upload rate are raised to keep refusals from ending the threads early.
    RunningServer server({"--quiet", "--uploads-per-minute", "1000", "--max-connections-per-address", "100"});
    constexpr int clients = 40;
    std::vector<std::string> uuids(clients), images(clients);
    for (int i = 0; i < clients; ++i) {
        uuids[i] = new_client_uuid();
        images[i] = make_png(400, 400, 900 + i);
        ASSERT_TRUE(connect_client(server.port(), uuids[i]));
    }
    std::mutex mutex;
    // Holds uploads whose 201 reached the client, and no others. These are what the server has
    // promised to keep, so each must come back byte for byte after the restart.
    std::map<std::string, std::string> acknowledged; // link path -> bytes
    std::atomic<int> answers {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                auto result = upload_png(server.port(), uuids[i], images[i]);
                // The first failed or missing answer ends the thread, which is also how the
                // threads finish once the server has been killed.
                if (!result || result->status != 201)
                    return;
                std::lock_guard lock(mutex);
                acknowledged["/i/" + id_of(result) + ".png"] = images[i];
                ++answers;
            }
        });
    }
    // Up to 200 uploads are possible and the kill comes after about 30 answers, so it falls while
    // others are still being received or stored.
    for (auto until = Clock::now() + 60s; Clock::now() < until && answers < 30;)
        std::this_thread::sleep_for(20ms);
    server.process->kill_hard();
    for (auto& t : threads)
        t.join();
    // Checked after the joins, because an ASSERT that returned earlier would destroy running
    // threads. The number also ensures that the comparison after the restart has something to
    // compare.
    ASSERT_GE(answers.load(), 30) << "the uploads did not get going";

    // What a crash can leave: a half-written file and a file without a
    // record; in a database, only the latter (a row is never half written).
    // Old enough that no server still at work can be writing it.
    const std::string orphan = std::string(32, 'e');
    if (server.store.postgres) {
        server.sql("INSERT INTO image_blobs (id, bytes, stored_at) VALUES ($1, 'orphan', 1000)", {orphan});
    } else {
        std::filesystem::create_directories(server.data + "/images/ee");
        std::ofstream(server.data + "/images/ee/" + orphan + ".png") << "orphan";
        std::ofstream(server.data + "/images/.incoming/" + orphan + ".part") << "partial";
    }
    // Every record has its image, and on top come the planted leftovers: one in a database, two in
    // a folder. It is a lower bound since the kill may have left some of its own.
    ASSERT_GE(server.image_files(), static_cast<std::size_t>(server.store.postgres ? 1 : 2)
                                        + std::stoul(server.sql("SELECT count(*) FROM images")))
        << "the planted orphan is there before the restart";

    server.restart();
    auto http = server.http();
    for (const auto& [path, png] : acknowledged) {
        auto served = http.Get(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->status, 200) << path;
        // Compared inside EXPECT_TRUE so that a failure does not print two binary images.
        EXPECT_TRUE(served->body == png) << path << " came back different";
    }
    // Every file on disk has its record, and nothing half-written is left.
    int status = -1;
    auto records = lines_of(run_tool(with(server, {"list-uploads"}), &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.image_files(), records.size());
    // There may be more records than answers: an upload can be stored in full and the server
    // killed before its answer arrives.
    EXPECT_GE(records.size(), acknowledged.size());
    if (!server.store.postgres) {
        EXPECT_FALSE(std::filesystem::exists(server.data + "/images/ee/" + orphan + ".png"));
        EXPECT_TRUE(std::filesystem::is_empty(server.data + "/images/.incoming"));
    }
}

} // namespace

#ifdef LUMIVORA_SERVER_POSTGRESQL

namespace {

// Two servers on one database of the test cluster, each with its own data folder.
struct TwoServers {
    // Both servers get the same arguments, those of the store followed by the test's own, and
    // differ in their data folder alone, so whatever they agree on comes from the shared database
    // or from those arguments.
    explicit TwoServers(const std::vector<std::string>& extra) : store(true), args(store.args())
    {
        args.insert(args.end(), extra.begin(), extra.end());
        a = std::make_unique<ServerProcess>(dirs.path() / "a", args);
        b = std::make_unique<ServerProcess>(dirs.path() / "b", args);
    }
    void restart_b()
    {
        // The old process object is destroyed before the new one is created; a plain assignment
        // would build the second on the same data folder while the first still exists.
        b.reset();
        b = std::make_unique<ServerProcess>(dirs.path() / "b", args);
    }
    long images() const { return std::stol(store.query("SELECT count(*) FROM images").at(0)); }
    // The order of the members matters. They are built from top to bottom, so args can read from
    // store; and they are destroyed from bottom to top, so both servers go before the folders and
    // the database they use.
    TestStore store;
    std::vector<std::string> args;
    TempDir dirs;
    std::unique_ptr<ServerProcess> a, b;
};

} // namespace

TEST(SharedDatabase, QuotasAndRatesCountTheUploadsOfEveryServer)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    const std::string png = make_png(40, 40, 9);
    for (const QuotaCase& c : quota_cases(png)) {
        TwoServers servers(c.args);
        const std::string first = new_client_uuid(), other = new_client_uuid();
        // Each client connects through one server, yet `first` uploads through both: having
        // connected is a shared record as well.
        ASSERT_TRUE(connect_client(servers.a->port(), first) && connect_client(servers.b->port(), other));
        // One upload through each server; the third, through either, is over.
        EXPECT_EQ(upload_png(servers.a->port(), first, png)->status, 201) << c.label;
        EXPECT_EQ(upload_png(servers.b->port(), first, png)->status, 201) << c.label;
        // The third upload is tried through each server in turn, so the refusal cannot depend on
        // which of them saw which upload, and the first refusal must not have changed the count.
        for (ServerProcess* server : {servers.a.get(), servers.b.get()}) {
            auto over = upload_png(server->port(), c.third_from_another_client ? other : first, png);
            ASSERT_TRUE(over) << c.label;
            EXPECT_EQ(over->status, c.status) << c.label << ": " << over->body;
        }
        EXPECT_EQ(servers.images(), 2) << c.label;
    }
}

// Counting first and storing afterwards would let two servers both see four uploads and both add a
// fifth. Twenty-four uploads released together make such an overlap likely, and the totals must
// still come out exact.
TEST(SharedDatabase, RacingUploadsOnBothServersNeverPassAQuotaTogether)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    // The rate per minute is set far above the number of racers, so a 429 can only come from the
    // daily quota of five.
    TwoServers servers({"--daily-uploads", "5", "--uploads-per-minute", "1000", "--quiet"});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(servers.a->port(), uuid));
    constexpr int racers = 24;
    std::vector<int> statuses(racers, 0);
    std::vector<std::thread> threads;
    std::latch start(racers);
    for (int i = 0; i < racers; ++i) {
        threads.emplace_back([&, i] {
            // The image is made before the latch, so the time spent on encoding does not spread
            // the uploads out; all threads leave the latch together.
            const std::string png = make_png(30, 30, 400 + i);
            start.arrive_and_wait();
            auto result = upload_png((i % 2 ? servers.a : servers.b)->port(), uuid, png);
            statuses[i] = result ? result->status : -1;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 5);
    // With five accepted, the other nineteen must all be 429. Together that is all 24, which
    // leaves no place for a missing answer or a server error.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), racers - 5);
    EXPECT_EQ(servers.images(), 5);
}

TEST(SharedDatabase, AccountsSessionsAndLoginLimitsAreTheSameOnEveryServer)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    TwoServers servers({"--login-attempts", "3", "--login-window", "600"});
    const std::string owner = credentials("shared", "the right password");
    ASSERT_EQ(raw_request(servers.a->port(), "127.0.0.3", json_post("/register", owner)).status, 201);
    EXPECT_EQ(raw_request(servers.b->port(), "127.0.0.3", json_post("/register", owner)).status, 409)
        << "the name is taken on the other server too";
    EXPECT_EQ(raw_request(servers.b->port(), "127.0.0.3", json_post("/login", owner)).status, 200);
    // Wrong passwords spread over both servers count together.
    for (int i = 0; i < 3; ++i) {
        // The guesses go to b, a and b, so neither server sees three by itself; the limit of three
        // is reached only when they are counted together.
        ServerProcess& server = i % 2 ? *servers.a : *servers.b;
        EXPECT_EQ(raw_request(server.port(), "127.0.0.2",
                              json_post("/login", credentials("shared", "guess " + std::to_string(i))))
                      .status,
                  401)
            << i;
    }
    for (ServerProcess* server : {servers.a.get(), servers.b.get()})
        EXPECT_EQ(raw_request(server->port(), "127.0.0.2", json_post("/login", owner)).status, 429);
    // Sessions: the one made on A is in the records B reads, and B's logout ends it.
    RawReply login = raw_request(servers.a->port(), "127.0.0.3", json_post("/login", owner));
    ASSERT_EQ(login.status, 200);
    std::smatch token;
    ASSERT_TRUE(std::regex_search(login.text, token, std::regex("lumivora_session=([0-9a-f]{64})")));
    auto sessions = [&] { return std::stol(servers.store.query("SELECT count(*) FROM sessions").at(0)); };
    // The login on b further up has left a session too, so the test compares the count before and
    // after the logout instead of expecting a fixed number.
    const long before = sessions();
    auto logout = client(servers.b->port()).Get("/logout", {{"Cookie", "lumivora_session=" + token[1].str()}});
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 200);
    EXPECT_EQ(sessions(), before - 1);
}

TEST(SharedDatabase, ImagesInASharedFolderAreServedByEveryServer)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    TempDir shared;
    const std::string folder = shared.path() / "images";
    // With --images-dir the bytes go to one folder used by both servers while the records stay in
    // PostgreSQL; the query on image_blobs below confirms that none were put in the database.
    TwoServers servers({"--images-dir", folder});
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(servers.b->port(), uuid));
    std::vector<std::pair<std::string, std::string>> stored; // id, bytes
    for (int i = 0; i < 4; ++i) {
        const std::string png = make_png(50, 20 + i, 600 + i);
        auto result = upload_png((i % 2 ? servers.a : servers.b)->port(), uuid, png);
        ASSERT_TRUE(result && result->status == 201);
        stored.emplace_back(json_of(result)["id"], png);
    }
    EXPECT_EQ(std::stol(servers.store.query("SELECT count(*) FROM image_blobs").at(0)), 0) << "not in the database";
    for (const auto& [id, png] : stored) {
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + id.substr(0, 2) + "/" + id + ".png")) << id;
        // Every image is asked for from both servers, so each must also serve those the other one
        // took in.
        for (ServerProcess* server : {servers.a.get(), servers.b.get()}) {
            auto served = client(server->port()).Get("/i/" + id + ".png");
            ASSERT_TRUE(served);
            EXPECT_EQ(served->status, 200);
            EXPECT_TRUE(served->body == png) << id;
        }
    }
    // A server starting beside a running one removes a file without a
    // record only once it is older than any upload takes: a younger one may
    // be an upload under way on the other.
    const std::string fresh = std::string(32, 'c'), stale = std::string(32, 'd');
    for (const std::string& id : {fresh, stale}) {
        std::filesystem::create_directories(folder + "/" + id.substr(0, 2));
        std::ofstream(folder + "/" + id.substr(0, 2) + "/" + id + ".png") << "no record";
    }
    // The file is made two hours old while the other keeps the present time. Apart from name and
    // folder, age is the only difference between them.
    std::filesystem::last_write_time(folder + "/dd/" + stale + ".png",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    // Server a keeps running through this restart, so b starts in the very situation where an
    // unknown file might belong to the other server.
    servers.restart_b();
    EXPECT_TRUE(std::filesystem::exists(folder + "/cc/" + fresh + ".png"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/dd/" + stale + ".png"));
    for (const auto& [id, png] : stored)
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + id.substr(0, 2) + "/" + id + ".png")) << id;

    // That age is the clock's: started 100 days ahead, the server would take
    // another's upload under way for 100 days old. It keeps the files then.
    // (Both are stopped first, so that no pass of theirs sees the file before.)
    servers.a->stop();
    servers.b->stop();
    const std::string under_way = std::string(32, 'a');
    std::filesystem::create_directories(folder + "/aa");
    std::ofstream(folder + "/aa/" + under_way + ".png") << "being written";
    std::filesystem::last_write_time(folder + "/aa/" + under_way + ".png",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(100 * 24));
    // The records move back 8640000 seconds, which is 100 days, and so does the time b last saw.
    // From b's side its clock has then jumped ahead by as much as the file seems old.
    servers.store.query("UPDATE images SET created_at = created_at - 8640000");
    shift_time_seen(servers.dirs.path() / "b", -8640000);
    servers.restart_b();
    // Its first hourly pass too.
    bool passed = false;
    // The file is looked at after this log line, so that it is judged once the server has decided
    // to hold back deletion by age, and not before it got that far.
    for (auto until = Clock::now() + 10s; Clock::now() < until && !passed; std::this_thread::sleep_for(50ms))
        passed = servers.b->log().find("clock: nothing is deleted by age") != std::string::npos;
    EXPECT_TRUE(passed) << servers.b->log();
    EXPECT_TRUE(std::filesystem::exists(folder + "/aa/" + under_way + ".png"));
    EXPECT_NE(servers.b->log().find("clock: files without a record are kept for now"), std::string::npos)
        << servers.b->log();
    for (const auto& [id, png] : stored)
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + id.substr(0, 2) + "/" + id + ".png")) << id;
}

#endif
