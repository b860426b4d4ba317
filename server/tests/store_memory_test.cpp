// What a burst of large uploads and downloads leaves in the server's memory,
// with the records (and image bytes) in PostgreSQL against the same burst on
// SQLite in the same run: the PostgreSQL store must not keep a large buffer
// per pooled connection once the burst is over.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

#ifdef LUMIVORA_SERVER_POSTGRESQL

using Clock = std::chrono::steady_clock;

struct MemoryFigure {
    long idle = 0;  // KiB before the burst
    long burst = 0; // right after it
    long settled = 0;
};

MemoryFigure burst_figure(bool postgres)
{
    TempDir dir;
    TestStore store(postgres);
    std::vector<std::string> args = store.args();
    for (const char* a : {"--quiet", "--uploads-per-minute", "100000", "--daily-uploads", "100000",
                          "--max-connections-per-address", "100"})
        args.emplace_back(a);
    ServerProcess server(dir.path() / "data", args);
    const std::string uuid = new_client_uuid();
    EXPECT_TRUE(connect_client(server.port(), uuid));
    auto http = client(server.port());
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(http.Get("/healthz"));
    MemoryFigure figure;
    figure.idle = resident_kib(server.pid());

    // Two rounds of 32 clients at once, each uploading a 2 MiB image and
    // reading it back: every serving thread (and so every pooled
    // connection) moves large messages both ways.
    const std::string png = make_png(1448, 1448, 5);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> clients;
        std::vector<int> statuses(32, 0);
        for (int k = 0; k < 32; ++k)
            clients.emplace_back([&, k] {
                auto up = upload_png(server.port(), uuid, png);
                if (!up || up->status != 201) {
                    statuses[k] = up ? up->status : -1;
                    return;
                }
                auto id = nlohmann::json::parse(up->body)["id"].get<std::string>();
                auto down = client(server.port()).Get("/i/" + id + ".png");
                statuses[k] = down && down->body == png ? down->status : -2;
            });
        for (auto& t : clients)
            t.join();
        for (int k = 0; k < 32; ++k)
            EXPECT_EQ(statuses[k], 200) << (postgres ? "postgresql" : "sqlite") << " client " << k;
    }
    figure.burst = resident_kib(server.pid());
    // Settled: the lowest resident size over a few quiet seconds (the
    // serving loop hands freed memory back every two seconds while busy).
    figure.settled = figure.burst;
    for (auto until = Clock::now() + 6s; Clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        figure.settled = std::min(figure.settled, resident_kib(server.pid()));
    }
    return figure;
}

TEST(StoreMemory, PostgresqlSettlesNearSqliteAfterABurst)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident size is not the program's own under AddressSanitizer";
#endif
    const MemoryFigure sqlite = burst_figure(false);
    const MemoryFigure pg = burst_figure(true);
    std::printf("[store-memory] 2 x 32 uploads and downloads of 2 MiB: resident KiB idle / after the burst / settled:"
                " SQLite %ld / %ld / %ld, PostgreSQL %ld / %ld / %ld; settled PostgreSQL against SQLite %.2f\n",
                sqlite.idle, sqlite.burst, sqlite.settled, pg.idle, pg.burst, pg.settled,
                static_cast<double>(pg.settled) / static_cast<double>(std::max(sqlite.settled, 1L)));
    ASSERT_GT(sqlite.settled, 0);
    // The same burst; a PostgreSQL server holds libpq's connections on top,
    // small once their buffers are given back.
    EXPECT_LE(pg.settled, 2 * sqlite.settled + 16 * 1024)
        << "the PostgreSQL store keeps what its connections moved in the burst";
}

#endif

} // namespace
