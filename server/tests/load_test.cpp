// 200 clients upload a 1 MiB screenshot each, all at once, over loopback:
// to one server on SQLite, and to two servers sharing one PostgreSQL
// database, one of which is killed in the middle of a second burst. None
// may be lost, doubled or corrupted. Throughput is printed for the record;
// it is not asserted.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <map>
#include <set>
#include <thread>

using namespace servertest;
using nlohmann::json;

namespace {

constexpr int clients = 200;
constexpr std::uint32_t side = 1024; // 1024 x 1024 greyscale, stored: just over 1 MiB

struct Upload {
    int port = 0;
    std::string uuid;
    std::string png;
    // The outcome.
    int status = 0;
    std::string id;
    std::string error;
};

std::vector<Upload> make_uploads(std::uint32_t first_seed)
{
    std::vector<Upload> uploads(clients);
    for (int i = 0; i < clients; ++i) {
        uploads[i].png = make_png(side, side, first_seed + static_cast<std::uint32_t>(i));
        uploads[i].uuid = new_client_uuid();
    }
    return uploads;
}

// Sends every upload at once, each on its own connection; `acknowledged`
// counts the 201 answers as they come. Returns the seconds the burst took.
double burst(std::vector<Upload>& uploads, std::atomic<int>* acknowledged = nullptr)
{
    std::latch ready(static_cast<std::ptrdiff_t>(uploads.size()) + 1);
    std::vector<std::thread> threads;
    for (Upload& u : uploads) {
        threads.emplace_back([&u, &ready, acknowledged] {
            // A plain socket keeps the client's own work small, so the figure
            // is mostly the server's.
            const std::string boundary = "load" + u.uuid;
            const std::string body
                = multipart_body({{"image", u.png, "screenshot.png", "image/png"}, {"userId", u.uuid}}, boundary);
            const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nVERSION_KEY: " + app_version_key
                                        + "\r\nAUTH_UUID: " + u.uuid
                                        + "\r\nContent-Type: multipart/form-data; boundary=" + boundary
                                        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            ready.arrive_and_wait();
            RawConnection connection(u.port);
            if (!connection.send(request)) {
                u.error = "the request could not be sent";
                return;
            }
            RawReply reply = connection.read_reply(std::chrono::seconds(120));
            u.status = reply.status;
            auto at = reply.text.find("\r\n\r\n");
            auto answer = json::parse(at == std::string::npos ? "" : reply.text.substr(at + 4), nullptr, false);
            if (u.status == 201 && answer.is_object() && answer["id"].is_string()) {
                u.id = answer["id"];
                if (acknowledged)
                    ++*acknowledged;
            } else {
                u.error = "no link in the answer: " + reply.text.substr(0, 200);
            }
        });
    }
    ready.arrive_and_wait();
    auto start = std::chrono::steady_clock::now();
    for (auto& t : threads)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, const std::vector<Upload>& uploads, double seconds)
{
    double megabytes = 0;
    for (const Upload& u : uploads)
        megabytes += static_cast<double>(u.png.size()) / 1e6;
    std::printf("[load] %s: %zu concurrent uploads of %.2f MB each (%.1f MB) in %.2f s: %.1f uploads/s, %.1f MB/s\n",
                what, uploads.size(), megabytes / static_cast<double>(uploads.size()), megabytes, seconds,
                static_cast<double>(uploads.size()) / seconds, megabytes / seconds);
}

// Every acknowledged upload comes back byte for byte from this server.
void expect_served(const std::vector<Upload>& uploads, int port, const char* server)
{
    auto http = client(port);
    for (const Upload& u : uploads) {
        if (u.id.empty())
            continue;
        auto served = http.Get("/i/" + u.id + ".png");
        ASSERT_TRUE(served) << server << " " << u.id;
        EXPECT_EQ(served->status, 200) << server << " " << u.id;
        EXPECT_TRUE(served->body == u.png) << "upload " << u.id << " came back different from " << server;
    }
}

TEST(Load, ConcurrentUploadsAreNeitherLostNorCorrupted)
{
    // Every client from one address: the per-address limits are raised to
    // let the whole burst in.
    RunningServer server({"--max-connections-per-address", "256", "--uploads-per-minute", "1000"});
    std::vector<Upload> uploads = make_uploads(1000);
    for (Upload& u : uploads) {
        u.port = server.port();
        ASSERT_TRUE(connect_client(server.port(), u.uuid));
    }
    const double seconds = burst(uploads);

    std::set<std::string> distinct;
    for (const Upload& u : uploads) {
        EXPECT_TRUE(u.error.empty()) << u.error;
        EXPECT_EQ(u.status, 201);
        distinct.insert(u.id);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(clients)) << "every upload has its own link";
    expect_served(uploads, server.port(), "the server");
    EXPECT_EQ(server.image_files(), static_cast<std::size_t>(clients)) << "nothing extra is stored";
    report("one server, SQLite", uploads, seconds);
}

#ifdef LUMIVORA_SERVER_POSTGRESQL

TEST(Load, TwoServersOnOnePostgresDatabaseLoseAndDoubleNothingEvenWhenOneIsKilled)
{
    TestStore store(true);
    TempDir dirs;
    std::vector<std::string> args = store.args();
    for (const char* a : {"--max-connections-per-address", "256", "--uploads-per-minute", "1000", "--quiet"})
        args.push_back(a);
    auto a = std::make_unique<ServerProcess>(dirs.path() / "a", args);
    auto b = std::make_unique<ServerProcess>(dirs.path() / "b", args);
    auto count = [&](const char* sql) { return std::stol(store.query(sql).at(0)); };

    // Clients spread over both servers; each connects through the other one,
    // so uploading needs what that one recorded.
    std::vector<Upload> first = make_uploads(5000);
    for (int i = 0; i < clients; ++i) {
        const bool on_a = i % 2 == 0;
        first[i].port = on_a ? a->port() : b->port();
        ASSERT_TRUE(connect_client(on_a ? b->port() : a->port(), first[i].uuid));
    }
    const double seconds = burst(first);
    std::set<std::string> ids;
    for (const Upload& u : first) {
        EXPECT_EQ(u.status, 201) << u.error;
        ids.insert(u.id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(clients)) << "every upload has its own link";
    expect_served(first, a->port(), "server A");
    expect_served(first, b->port(), "server B");
    EXPECT_EQ(count("SELECT count(*) FROM images"), clients);
    EXPECT_EQ(count("SELECT count(*) FROM image_blobs"), clients);
    EXPECT_EQ(count("SELECT count(DISTINCT sha256) FROM images"), clients) << "no upload is stored twice";
    report("two servers, one PostgreSQL database", first, seconds);

    // A second burst; B is killed once a quarter of it has been answered.
    std::vector<Upload> second = make_uploads(9000);
    for (int i = 0; i < clients; ++i) {
        second[i].port = i % 2 == 0 ? a->port() : b->port();
        ASSERT_TRUE(connect_client(second[i].port, second[i].uuid));
    }
    std::atomic<int> acknowledged {0};
    std::thread killer([&] {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             std::chrono::steady_clock::now() < until && acknowledged < clients / 4;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        b->kill_hard();
    });
    burst(second, &acknowledged);
    killer.join();
    int answered = 0, answered_by_a = 0;
    for (const Upload& u : second) {
        if (u.id.empty())
            continue;
        ++answered;
        if (u.port == a->port())
            ++answered_by_a;
    }
    ASSERT_GE(answered, clients / 4);
    EXPECT_EQ(answered_by_a, clients / 2) << "the server that lived answered all of its clients";
    EXPECT_LT(answered, clients) << "the kill came while uploads were still under way";

    // Nothing acknowledged is lost, by either server; nothing is doubled or
    // left without its record, or its bytes.
    expect_served(first, a->port(), "server A");
    expect_served(second, a->port(), "server A");
    const long records = count("SELECT count(*) FROM images");
    EXPECT_GE(records, clients + answered);
    EXPECT_EQ(count("SELECT count(*) FROM image_blobs"), records) << "bytes and records match one for one";
    EXPECT_EQ(count("SELECT count(*) FROM images i WHERE NOT EXISTS "
                    "(SELECT 1 FROM image_blobs b WHERE b.id = i.id)"),
              0);
    EXPECT_EQ(count("SELECT count(DISTINCT sha256) FROM images"), records) << "no upload is stored twice";
    EXPECT_EQ(count("SELECT bytes FROM stored_total"), count("SELECT COALESCE(sum(size), 0) FROM images"))
        << "the shared storage total matches what is stored";

    // B comes back and serves everything too.
    b = std::make_unique<ServerProcess>(dirs.path() / "b", args);
    expect_served(first, b->port(), "server B after its restart");
    expect_served(second, b->port(), "server B after its restart");
}

#endif

} // namespace
