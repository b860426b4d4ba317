// 200 clients upload a 1 MiB screenshot each, all at once, over loopback.
// None may be lost or corrupted. The throughput is printed for the record;
// it is not asserted.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <set>
#include <thread>

using namespace servertest;
using nlohmann::json;

namespace {

constexpr int clients = 200;
constexpr std::uint32_t side = 1024;  // 1024 x 1024 greyscale, stored: just over 1 MiB

TEST(Load, ConcurrentUploadsAreNeitherLostNorCorrupted)
{
    // Every client from one address: the per-address limits are raised to
    // let the whole burst in.
    RunningServer server({"--max-connections-per-address", "256", "--uploads-per-minute", "1000"});
    std::vector<std::string> images(clients);
    std::vector<std::string> uuids(clients);
    std::size_t total_bytes = 0;
    for (int i = 0; i < clients; ++i) {
        images[i] = make_png(side, side, static_cast<std::uint32_t>(1000 + i));
        uuids[i] = new_client_uuid();
        total_bytes += images[i].size();
        ASSERT_TRUE(connect_client(server.port(), uuids[i]));
    }

    std::vector<int> statuses(clients, 0);
    std::vector<std::string> urls(clients);
    std::vector<std::string> errors(clients);
    std::latch ready(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            // A plain socket keeps the client's own work small, so the figure
            // is mostly the server's.
            const std::string boundary = "load" + std::to_string(i);
            const std::string body = multipart_body(
                {{"image", images[i], "screenshot.png", "image/png"}, {"userId", uuids[i]}}, boundary);
            const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nVERSION_KEY: 1.8.7\r\n"
                                        "AUTH_UUID: " + uuids[i] + "\r\nContent-Type: multipart/form-data; boundary=" +
                                        boundary + "\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body;
            ready.arrive_and_wait();
            RawConnection connection(server.port());
            if (!connection.send(request)) {
                errors[i] = "the request could not be sent";
                return;
            }
            RawReply reply = connection.read_reply(std::chrono::seconds(120));
            statuses[i] = reply.status;
            auto at = reply.text.find("\r\n\r\n");
            auto answer = json::parse(at == std::string::npos ? "" : reply.text.substr(at + 4), nullptr, false);
            if (answer.is_object() && answer["url"].is_string()) urls[i] = answer["url"];
            else errors[i] = "no link in the answer: " + reply.text.substr(0, 200);
        });
    }
    ready.arrive_and_wait();
    auto start = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::set<std::string> distinct;
    for (int i = 0; i < clients; ++i) {
        EXPECT_TRUE(errors[i].empty()) << "upload " << i << ": " << errors[i];
        EXPECT_EQ(statuses[i], 201) << "upload " << i;
        distinct.insert(urls[i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(clients)) << "every upload has its own link";

    // Every image comes back byte for byte, and nothing extra is on disk.
    auto http = server.http();
    for (int i = 0; i < clients; ++i) {
        if (urls[i].empty()) continue;
        auto served = http.Get(path_of(urls[i], server.base()) + ".png");
        ASSERT_TRUE(served) << i;
        EXPECT_EQ(served->status, 200) << i;
        EXPECT_TRUE(served->body == images[i]) << "upload " << i << " came back different";
    }
    EXPECT_EQ(server.image_files(), static_cast<std::size_t>(clients));

    const double megabytes = static_cast<double>(total_bytes) / 1e6;
    std::printf("[load] %d concurrent uploads of %.2f MB each (%.1f MB) in %.2f s: %.1f uploads/s, %.1f MB/s\n",
                clients, megabytes / clients, megabytes, seconds, clients / seconds, megabytes / seconds);
}

} // namespace
