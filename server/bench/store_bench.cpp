// Uploads per second of lumivora-server on each store, measured in one run
// so that the figures compare: one server on SQLite, one and two servers on
// one PostgreSQL database with the image bytes in the database (bytea), and
// the same with the bytes in a folder both servers share. Clients upload
// 1 MiB PNG files as the app does, each on a connection of its own, spread
// evenly over the servers; the rounds take the configurations in turn, so
// that a slow moment of the machine touches each of them alike.
//
//   server_store_bench [ROUNDS] [CLIENTS] [UPLOADS_PER_CLIENT]

#include "pg_cluster.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;

namespace {

// Starts real servers for each row of a configuration table, loads them with concurrent uploads
// and prints a table of rates. main makes one image per client, then calls measure for each
// configuration in every round; measure uses fresh directories, servers and, where needed, a fresh
// database, so no stored image carries over from one call to the next. A failed measurement comes
// back as a negative rate and ends the program with status 1, so the medians come from successful
// runs alone.
struct Config {
    const char* name;
    bool postgres;
    bool shared_folder;
    int servers;
};

// The order matters: main divides every median by that of entry 0, so the SQLite row must stay
// first.
constexpr Config configs[] = {
    {"1 server, SQLite", false, false, 1},
    {"1 server, PostgreSQL, bytes in the database", true, false, 1},
    {"2 servers, PostgreSQL, bytes in the database", true, false, 2},
    {"1 server, PostgreSQL, bytes in a shared folder", true, true, 1},
    {"2 servers, PostgreSQL, bytes in a shared folder", true, true, 2},
};

// Builds the raw HTTP text, because measure sends it over a RawConnection. The userId field
// repeats the AUTH_UUID header, since the server refuses an upload in which the two differ.
// Without an Idempotency-Key, sending the same request again stores another image and is answered
// 201 each time.
std::string upload_request(const std::string& uuid, const std::string& png)
{
    const std::string boundary = "bench" + uuid;
    const std::string body
        = multipart_body({{"image", png, "screenshot.png", "image/png"}, {"userId", uuid}}, boundary);
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nVERSION_KEY: " + app_version_key + "\r\nAUTH_UUID: " + uuid
           + "\r\nContent-Type: multipart/form-data; boundary=" + boundary
           + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Must succeed before a client's first upload: the server answers 403 to an identifier that has
// not connected.
bool connect_client(int port, const std::string& uuid)
{
    auto result = client(port).Get("/api/connect", {{"AUTH_UUID", uuid}, {"VERSION_KEY", app_version_key}});
    return result && result->status == 200;
}

// Uploads per second of one configuration; negative when an upload failed.
double measure(const Config& config, const std::vector<std::string>& images, int uploads_per_client)
{
    // Declared ahead of the servers, so it is destroyed after them and their directories outlast
    // them.
    TempDir scratch;
    std::string database;
    // The limits lie far above the load, 256 uploads in a default run, so that the store is
    // measured and not the limiter.
    std::vector<std::string> args
        = {"--quiet",  "--max-connections-per-address", "1024", "--uploads-per-minute", "1000000", "--daily-uploads",
           "100000000"};
    if (config.postgres) {
        database = PgCluster::instance().create_database();
        args.push_back("--database");
        args.push_back(PgCluster::instance().url(database));
        if (config.shared_folder) {
            args.push_back("--images-dir");
            args.push_back(scratch.path() / "shared-images");
        }
    }
    double rate = -1;
    {
        // The inner block destroys the servers before the database they use is dropped below.
        std::vector<std::unique_ptr<ServerProcess>> servers;
        // Each server has its own data directory, data0 or data1, while the database and image
        // folder named in args are common to both.
        for (int s = 0; s < config.servers; ++s)
            servers.push_back(std::make_unique<ServerProcess>(scratch.path() / ("data" + std::to_string(s)), args));

        const int clients = static_cast<int>(images.size());
        std::vector<std::string> uuids(clients);
        std::vector<int> ports(clients);
        for (int i = 0; i < clients; ++i) {
            uuids[i] = new_client_uuid();
            // With two servers, clients 0, 2 and 4 go to the first and clients 1, 3 and 5 to the
            // second.
            ports[i] = servers[static_cast<std::size_t>(i % config.servers)]->port();
            if (!connect_client(ports[i], uuids[i]))
                return -1;
        }
        std::atomic<int> failed {0};
        // One place more than there are clients: the main thread waits here too, so the clock
        // starts once every thread is running.
        std::latch ready(clients + 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                // Built before the latch, so that composing the body is not timed; opening a
                // connection for each upload is.
                const std::string request = upload_request(uuids[i], images[static_cast<std::size_t>(i)]);
                ready.arrive_and_wait();
                for (int n = 0; n < uploads_per_client; ++n) {
                    RawConnection connection(ports[i]);
                    // After a failure the thread still sends its remaining uploads, but a single
                    // failure voids the whole rate.
                    if (!connection.send(request) || connection.read_reply(std::chrono::seconds(120)).status != 201)
                        ++failed;
                }
            });
        }
        ready.arrive_and_wait();
        const auto start = std::chrono::steady_clock::now();
        for (auto& t : threads)
            t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The rate stays -1 unless every upload succeeded. With 32 clients, 8 uploads each and 10
        // seconds it becomes 256 / 10 = 25.6.
        if (failed == 0)
            rate = clients * uploads_per_client / seconds;
    }
    if (config.postgres)
        PgCluster::instance().drop_database(database);
    return rate;
}

// Takes a copy, so sorting leaves the caller's rates in the order of the rounds. {30, 10, 20}
// gives 20, and {10, 20, 30, 40} gives (20 + 30) / 2 = 25.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 32;
    const int per_client = argc > 3 ? std::atoi(argv[3]) : 8;
    std::vector<std::string> images;
    for (int i = 0; i < clients; ++i)
        images.push_back(make_png(1024, 1024, 7000 + static_cast<std::uint32_t>(i)));
    std::printf("[store-bench] %d clients x %d uploads of %.2f MB, %d rounds\n", clients, per_client,
                static_cast<double>(images[0].size()) / 1e6, rounds);

    constexpr std::size_t count = std::size(configs);
    std::vector<std::vector<double>> rates(count);
    for (int round = 0; round < rounds; ++round) {
        // With five configurations, round 0 runs 0 1 2 3 4 and round 1 runs 1 2 3 4 0.
        for (std::size_t k = 0; k < count; ++k) {
            // Each round starts at another configuration.
            const std::size_t c = (k + static_cast<std::size_t>(round)) % count;
            const double rate = measure(configs[c], images, per_client);
            if (rate < 0) {
                std::fprintf(stderr, "[store-bench] %s: uploads failed\n", configs[c].name);
                return 1;
            }
            rates[c].push_back(rate);
            std::printf("[store-bench] round %d, %s: %.1f uploads/s\n", round + 1, configs[c].name, rate);
            // Shows progress at once even when the output goes to a pipe or a file, where stdout
            // is buffered in blocks.
            std::fflush(stdout);
        }
    }
    const double sqlite = median(rates[0]);
    std::printf("\n| Store | Uploads/s (median of %d) | MB/s | Against 1 server on SQLite |\n|---|---|---|---|\n",
                rounds);
    for (std::size_t c = 0; c < count; ++c) {
        const double m = median(rates[c]);
        // MB/s takes the size of the first image for all of them, in units of 1,000,000 bytes.
        std::printf("| %s | %.1f | %.1f | %.2f |\n", configs[c].name, m,
                    m * static_cast<double>(images[0].size()) / 1e6, m / sqlite);
    }
    return 0;
}
