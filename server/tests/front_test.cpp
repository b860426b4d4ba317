// The connection layer under hostile timing: bodies trickled from many
// addresses, framing errors, a buffer budget smaller than the requests in
// flight; and configuration files that are not plain files.
// Every client is on loopback; extra client addresses are 127.0.0.x.

#include "fixture.hpp"
#include "front.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace servertest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the server binary with these arguments until it exits or the
// deadline passes (then it is killed); gives the exit status (-2 when it had
// to be killed) and what it wrote on its error stream.
int run_bounded(const std::vector<std::string>& args, std::chrono::milliseconds deadline, std::string& errors)
{
    TempDir scratch;
    const std::string err_path = scratch.path() / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(err, 2);
        std::vector<char*> argv {const_cast<char*>(server_binary())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    int result = -2;
    for (auto until = Clock::now() + deadline; Clock::now() < until;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (result == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::ifstream in(err_path);
    errors.assign(std::istreambuf_iterator<char>(in), {});
    return result;
}

// Item: while `addresses` clients each hold the per-address cap of
// connections, trickling the bodies of large uploads, /healthz and an upload
// from elsewhere are still answered at once.
struct TrickleFigure {
    int addresses;
    double slowest_health;
    double upload;
};

TrickleFigure trickle_attack(int addresses)
{
    RunningServer server({"--quiet"});
    const int per_address = 16;
    std::vector<std::unique_ptr<RawConnection>> slow;
    // A login whose body is read in full before it is judged, with more
    // than 16 KiB of it sent at once: enough for a front that hands a
    // request over after its early body to give it a serving thread, which
    // then waits for the rest.
    const std::string start = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: 60000\r\n\r\n{\"username\":\""
                              + std::string(20 * 1024, 'a');
    for (int a = 0; a < addresses; ++a)
        for (int i = 0; i < per_address; ++i) {
            slow.push_back(std::make_unique<RawConnection>(server.port(), "127.0.1." + std::to_string(10 + a)));
            EXPECT_TRUE(slow.back()->connected());
            EXPECT_TRUE(slow.back()->send(start));
        }
    std::atomic<bool> done {false};
    std::thread trickle([&] {
        // A byte on every connection every 300 ms, for at most 20 s.
        for (auto until = Clock::now() + 20s; !done && Clock::now() < until;) {
            for (auto& c : slow)
                c->send("a");
            std::this_thread::sleep_for(300ms);
        }
    });
    // The probes connect after the trickling requests, so the server has
    // taken those first.
    TrickleFigure figure {addresses, 0, 0};
    for (int probe = 0; probe < 6; ++probe) {
        auto at = Clock::now();
        RawReply reply = raw_request(server.port(), "127.0.2.1", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 15s);
        figure.slowest_health = std::max(figure.slowest_health, seconds_since(at));
        EXPECT_EQ(reply.status, 200) << "probe " << probe;
        std::this_thread::sleep_for(200ms);
    }
    const std::string uuid = new_client_uuid();
    auto at = Clock::now();
    EXPECT_TRUE(connect_client(server.port(), uuid));
    auto uploaded = upload_png(server.port(), uuid, make_png(64, 48, 9));
    figure.upload = seconds_since(at);
    EXPECT_TRUE(uploaded && uploaded->status == 201) << (uploaded ? uploaded->body : "no answer");
    done = true;
    trickle.join();
    return figure;
}

TEST(Front, TricklingBodiesFromManyAddressesHoldNoServingThread)
{
    for (int addresses : {2, 6}) {
        TrickleFigure f = trickle_attack(addresses);
        std::printf("[trickle] %d addresses x 16 connections trickling bodies: slowest /healthz %.3f s, "
                    "an upload %.3f s\n",
                    f.addresses, f.slowest_health, f.upload);
        EXPECT_LT(f.slowest_health, 1.0) << addresses << " addresses";
        EXPECT_LT(f.upload, 2.0) << addresses << " addresses";
    }
}

TEST(Front, FramingErrorsAreAnsweredAtOnce)
{
    RunningServer server({"--quiet"});
    const std::string login = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* label;
        std::string request;
        int status;
    } cases[] = {
        {"chunk size that is not hex", login + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk longer than its size", login + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcdef", 400},
        {"trailer after the last chunk", login + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Late: 1\r\n\r\n", 400},
        {"header line without a colon", "GET /healthz HTTP/1.1\r\nHost x\r\n", 400},
        {"request line without a version", "GET /healthz\r\n", 400},
        {"bare line feeds", "GET /healthz HTTP/1.1\nHost: x\n\n", 400},
        {"lengths that disagree", login + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcde", 400},
        {"length and chunked together", login + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"unknown transfer coding", login + "Transfer-Encoding: gzip\r\n\r\nabc", 501},
    };
    for (const auto& c : cases) {
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send(c.request)) << c.label;
        auto at = Clock::now();
        RawReply reply = connection.read_reply(15s);
        const double took = seconds_since(at);
        EXPECT_EQ(reply.status, c.status) << c.label << ": " << reply.text.substr(0, 200);
        EXPECT_LT(took, 1.0) << c.label << ": answered after " << took << " s";
        EXPECT_NE(reply.text.find("Connection: close"), std::string::npos) << c.label;
        auto body_at = reply.text.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos) << c.label;
        auto body = json::parse(reply.text.substr(body_at + 4), nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.label << ": " << reply.text;
        EXPECT_TRUE(connection.wait_closed(2s)) << c.label;
    }
    // Well-formed chunks still reach the route.
    RawReply fine = raw_request(server.port(), "127.0.0.1",
                                login + "Transfer-Encoding: chunked\r\n\r\n2;x=1\r\n{}\r\n0\r\n\r\n", 10s);
    EXPECT_EQ(fine.status, 400) << "an empty object is not a login: " << fine.text;
    EXPECT_NE(fine.text.find("\"success\":false"), std::string::npos) << fine.text;
}

TEST(Front, ExpectContinueIsAnsweredBeforeTheBodyAndOnce)
{
    RunningServer server({"--quiet"});
    RawConnection connection(server.port());
    const std::string body = R"({"username":"nobody","password":"wrong password"})";
    ASSERT_TRUE(connection.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Expect: 100-continue\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n"));
    // No length: read_reply waits out its deadline for more.
    RawReply interim = connection.read_reply(1s);
    EXPECT_EQ(interim.status, 100) << interim.text;
    ASSERT_TRUE(connection.send(body));
    RawReply reply = connection.read_reply(10s);
    // The serving thread does not answer the expectation a second time.
    EXPECT_EQ(reply.text.find("100 Continue"), std::string::npos) << reply.text;
    EXPECT_EQ(reply.status, 401) << reply.text;
}

// In process: a budget far smaller than the bodies in flight makes
// connections wait their turn, never fail, and every body arrives whole.
TEST(Front, ABufferBudgetSmallerThanTheBodiesStillServesThemAll)
{
    share::FrontLimits limits;
    limits.max_buffered_bytes = 256 * 1024;
    limits.max_body_bytes = 4 * 1024 * 1024;
    limits.threads = 2;
    limits.read_timeout = 5000ms;
    std::mutex mutex;
    std::vector<std::size_t> bodies;
    share::Front front(
        limits,
        [&](httplib::Stream& stream) {
            // The request as the serving thread reads it: head, then body.
            std::string request;
            char buffer[8192];
            std::size_t head = 0;
            std::size_t want = 0;
            while (true) {
                ssize_t n = stream.read(buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
                auto end = request.find("\r\n\r\n");
                if (end != std::string::npos && !head) {
                    head = end + 4;
                    want = head + std::stoul(request.substr(request.find("Content-Length: ") + 16));
                }
                if (head && request.size() >= want)
                    break;
            }
            {
                std::lock_guard lock(mutex);
                bodies.push_back(head ? request.size() - head : 0);
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            stream.write(answer.data(), answer.size());
        },
        [](const std::string&) { return false; }, [](const std::string&) {});
    auto port = front.bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error();
    std::thread runner([&] { front.run(); });

    // Eight bodies of 512 KiB: sixteen times the budget, all sent at once.
    constexpr int count = 8;
    constexpr std::size_t size = 512 * 1024;
    std::vector<std::thread> senders;
    std::vector<int> statuses(count, 0);
    // Every connection sends half its body before any sends the rest, so
    // that they compete for the room.
    std::latch halves(count);
    for (int i = 0; i < count; ++i)
        senders.emplace_back([&, i] {
            RawConnection c(*port, "127.0.3." + std::to_string(1 + i));
            const std::string body(size, static_cast<char>('a' + i));
            c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"
                   + body.substr(0, size / 2));
            halves.arrive_and_wait();
            c.send(body.substr(size / 2));
            statuses[static_cast<std::size_t>(i)] = c.read_reply(30s).status;
        });
    for (auto& t : senders)
        t.join();
    front.stop();
    runner.join();
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 200) << "sender " << i;
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(count));
    for (std::size_t b : bodies)
        EXPECT_EQ(b, size);
}

// In process: with every connection the front may hold open taken by slow
// clients, a new client is still served; the connection that waited longest
// makes room, with 503.
TEST(Front, AtCapacityTheLongestWaitingConnectionMakesRoom)
{
    share::FrontLimits limits;
    limits.max_connections = 8;
    limits.threads = 2;
    share::Front front(
        limits,
        [](httplib::Stream& stream) {
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = stream.read(buffer, sizeof buffer);
                if (n <= 0)
                    return;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            stream.write(answer.data(), answer.size());
        },
        [](const std::string&) { return false; }, [](const std::string&) {});
    auto port = front.bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error();
    std::thread runner([&] { front.run(); });

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawConnection>(*port, "127.0.4." + std::to_string(1 + i)));
        ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nX-Slow: "));
    }
    // Each newcomer is served, each time at the cost of the oldest waiting one.
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            // Back to capacity: the served newcomer and the dropped one are gone.
            slow.push_back(std::make_unique<RawConnection>(*port, "127.0.4." + std::to_string(20 + round)));
            ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nX-Slow: "));
        }
        auto at = Clock::now();
        RawReply reply = raw_request(*port, "127.0.5.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
        EXPECT_EQ(reply.status, 200) << "round " << round << ": " << reply.text;
        EXPECT_LT(seconds_since(at), 1.0) << "round " << round;
    }
    // The ones dropped are the oldest (a refill may have come before the
    // served newcomer's connection was counted out, and dropped one more).
    std::size_t dropped = 0;
    while (dropped < slow.size() && slow[dropped]->read_reply(300ms).status == 503)
        ++dropped;
    EXPECT_GE(dropped, 3u);
    for (std::size_t i = dropped; i < slow.size(); ++i)
        EXPECT_FALSE(slow[i]->wait_closed(50ms)) << "slow connection " << i << " of " << slow.size();
    EXPECT_LT(dropped, slow.size());
    front.stop();
    runner.join();
}

// A stop is taken at once, whatever a reload is doing; a reload reads only
// a regular file of a bounded size.
TEST(ConfigReload, AFifoIsRefusedAndTheStopStillTakes)
{
    const ConfigFile conf("public-url = https://first.example.test\n");
    RunningServer server({"--config", conf.path});
    std::filesystem::remove(conf.path);
    ASSERT_EQ(mkfifo(conf.path.c_str(), 0600), 0);
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_shows(*server.process, "configuration: not reloaded")) << server.process->log();
    EXPECT_NE(server.process->log().find("is not a regular file"), std::string::npos) << server.process->log();
    auto health = server.http().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // Endless: a file far over the bound is refused without being read.
    std::filesystem::remove(conf.path);
    {
        std::ofstream(conf.path) << "public-url = https://second.example.test\n";
    }
    std::filesystem::resize_file(conf.path, 64 * 1024 * 1024);
    ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_shows(*server.process, "configuration: not reloaded", 2)) << server.process->log();
    EXPECT_NE(server.process->log().find("is larger than 1048576 bytes"), std::string::npos) << server.process->log();

    // Several reloads asked at once, then a stop: the stop is honoured.
    conf.write("public-url = https://third.example.test\n");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(kill(server.process->pid(), SIGHUP), 0);
    auto at = Clock::now();
    EXPECT_EQ(server.process->stop(10s), 0) << server.process->log();
    EXPECT_LT(seconds_since(at), 5.0);
}

TEST(ConfigReload, StartRefusesWhatIsNotARegularFile)
{
    TempDir scratch;
    const std::string fifo = scratch.path() / "fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = scratch.path() / "huge.conf";
    {
        std::ofstream(huge) << "quiet = true\n";
    }
    std::filesystem::resize_file(huge, 2 * 1024 * 1024);
    const std::string folder = scratch.path() / "folder.conf";
    std::filesystem::create_directory(folder);
    struct Case {
        const char* label;
        std::string path;
        const char* says;
    } cases[] = {
        // First: on a server that waits for a writer, the rest is not tried.
        {"a FIFO", fifo, "is not a regular file"},
        {"a folder", folder, "is not a regular file"},
        {"a device", "/dev/zero", "is not a regular file"},
        {"a file over the bound", huge, "is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        std::string errors;
        auto at = Clock::now();
        int status = run_bounded(
            {"--data-dir", (scratch.path() / "data").string(), "--listen", "127.0.0.1:0", "--config", c.path}, 5s,
            errors);
        ASSERT_EQ(status, 2) << c.label << " (-2: still running after 5 s): " << errors;
        EXPECT_LT(seconds_since(at), 5.0) << c.label;
        EXPECT_NE(errors.find("--config: " + c.path + " " + c.says), std::string::npos) << c.label << ": " << errors;
    }
}

} // namespace
