// Uploads sent with an idempotency key: a repeat of a request whose answer
// was lost gets the first answer and stores nothing more, on either store.

#include "fixture.hpp"

#include "shell/http.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using namespace servertest;
using nlohmann::json;

namespace {

// Sends uploads carrying an idempotency key to a running server and checks the status, the answer,
// the stored rows and the image files. The fixture's tests share one server, so each connects a
// client of its own and counts images by that owner. keyed_upload builds the request, images_of
// reads the database, and the statuses tell a new image (201) from a repeated answer (200). The
// migration and rate tests start servers of their own, the first because it changes the schema,
// the second to run without options.
class UploadKey : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new RunningServer({"--max-image-bytes", "200000"}); }
    static void TearDownTestSuite()
    {
        // Clearing the pointer as well leaves no stale address behind; a repeated run of the suite
        // passes through SetUpTestSuite again and gets a new server.
        delete server;
        server = nullptr;
    }

    // The upload as the app sends it, with the key header when one is given.
    static shell::Result<shell::HttpResponse> keyed_upload(const std::string& png, const std::string& uuid,
                                                           const shell::Headers& extra)
    {
        shell::Headers headers {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", uuid}};
        // Extra headers are appended, not merged by name, so a caller can send the same header
        // twice, as the last malformed case does.
        headers.insert(headers.end(), extra.begin(), extra.end());
        return shell::http_post_multipart(server->base() + "/upload",
                                          {{"image", png, "screenshot.png", "image/png"}, {"userId", uuid, "", ""}},
                                          headers);
    }

    static std::int64_t images_of(const std::string& uuid)
    {
        // sql() hands the count back as text; stoll throws on anything but a number, which fails
        // the test.
        return std::stoll(server->sql("SELECT count(*) FROM images WHERE owner_uuid = $1", {uuid}));
    }

    // googletest makes a new fixture object for each test, so what they share has to be static.
    static RunningServer* server;
};

RunningServer* UploadKey::server = nullptr;

TEST_F(UploadKey, TheSameKeyFromTheSameClientGetsTheSameAnswerAndOneImage)
{
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server->port(), uuid));
    const std::string png = make_png(30, 20, 5);
    const std::string key = "3f2a9c1e5b7d4086a1c2e3f405162738";
    // Other tests leave files in the same store, so the count is taken just before the first
    // upload and compared as a difference.
    const std::size_t files_before = server->image_files();

    auto first = keyed_upload(png, uuid, {{"Idempotency-Key", key}});
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->status, 201) << first->body;
    for (int again = 0; again < 3; ++again) {
        auto repeat = keyed_upload(png, uuid, {{"Idempotency-Key", key}});
        ASSERT_TRUE(repeat.ok()) << repeat.error();
        EXPECT_EQ(repeat->status, 200) << repeat->body;
        // Comparing parsed JSON leaves member order and spacing out of it.
        EXPECT_EQ(json::parse(repeat->body), json::parse(first->body)) << "the same answer, delete link included";
    }
    EXPECT_EQ(images_of(uuid), 1);
    EXPECT_EQ(server->image_files(), files_before + 1);
    // Only the key's digest is kept.
    EXPECT_EQ(server->sql("SELECT count(*) FROM images WHERE upload_key = $1", {key}), "0");

    // The key sent with another picture is refused, and stores nothing.
    auto other_image = keyed_upload(make_png(30, 20, 6), uuid, {{"Idempotency-Key", key}});
    // The refused picture has the same 30 by 20 size and differs in make_png's last argument
    // alone, so the size cannot be what gives it away.
    ASSERT_TRUE(other_image.ok());
    EXPECT_EQ(other_image->status, 422) << other_image->body;
    EXPECT_NE(other_image->body.find("another image"), std::string::npos);
    EXPECT_EQ(images_of(uuid), 1);

    // Another client may choose the same key: its upload is its own.
    const std::string other = new_client_uuid();
    ASSERT_TRUE(connect_client(server->port(), other));
    auto theirs = keyed_upload(png, other, {{"Idempotency-Key", key}});
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(theirs->status, 201) << theirs->body;
    EXPECT_NE(json::parse(theirs->body)["url"], json::parse(first->body)["url"]);

    // A new key is a new upload.
    auto fresh = keyed_upload(png, uuid, {{"Idempotency-Key", "another-key_0123456789"}});
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->status, 201);
    // The same picture under a new key makes a second row, so equal pictures are not merged.
    EXPECT_EQ(images_of(uuid), 2);

    // The delete link of the repeated answer deletes the image.
    auto body = json::parse(first->body);
    // The link is absolute while the client wants a path: cutting as many characters as the base
    // has leaves the part from its slash on.
    const std::string del = body["delete_url"].get<std::string>().substr(server->base().size());
    auto deleted = server->http().Delete(del);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 204);
    EXPECT_EQ(images_of(uuid), 1);
}

TEST_F(UploadKey, ManyRequestsWithOneKeyAtOnceStoreOneImage)
{
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server->port(), uuid));
    const std::string png = make_png(64, 64, 9);
    const std::string key = "burst-of-the-same-request-000001";
    std::vector<std::thread> senders;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed. A sender that fails leaves status 0 and an empty link, which the checks after the
    // join catch.
    std::vector<int> statuses(8);
    std::vector<std::string> links(8);
    for (int i = 0; i < 8; ++i)
        senders.emplace_back([&, i] {
            auto answer = keyed_upload(png, uuid, {{"Idempotency-Key", key}});
            if (!answer.ok())
                return;
            statuses[i] = static_cast<int>(answer->status);
            // Parsing without exceptions matters here, as one escaping a thread would end the
            // whole program.
            auto body = json::parse(answer->body, nullptr, false);
            if (body.is_object() && body.contains("delete_url"))
                links[i] = body["url"].get<std::string>() + " " + body["delete_url"].get<std::string>();
        });
    for (auto& sender : senders)
        sender.join();
    std::set<std::string> distinct(links.begin(), links.end());
    // One lost answer would add an empty string and make two. Eight empty ones would also make
    // one, hence the check that follows.
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_FALSE(links[0].empty());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 7);
    EXPECT_EQ(images_of(uuid), 1);
}

TEST_F(UploadKey, MalformedKeysAreRefusedAndStoreNothing)
{
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server->port(), uuid));
    const std::string png = make_png(8, 8, 2);
    // Lengths 15 and 65 lie just outside the accepted 16 to 64. The next two have a fitting length
    // but hold dots and slashes, or quotes. Both keys of the last case would do alone; sent
    // together they are refused.
    const std::vector<shell::Headers> cases {
        {{"Idempotency-Key", std::string(15, 'a')}},
        {{"Idempotency-Key", std::string(65, 'a')}},
        {{"Idempotency-Key", "0123456789abcdef/../x"}},
        {{"Idempotency-Key", "\"0123456789abcdef\""}},
        {{"Idempotency-Key", "0123456789abcdef"}, {"Idempotency-Key", "0123456789abcdeg"}},
    };
    for (const auto& headers : cases) {
        auto answer = keyed_upload(png, uuid, headers);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->status, 400) << headers[0].second;
        EXPECT_NE(answer->body.find("Idempotency-Key"), std::string::npos) << answer->body;
    }
    EXPECT_EQ(images_of(uuid), 0);
    // The bounds themselves are keys.
    for (const std::string& key : {std::string(16, 'A'), std::string(64, '_')}) {
        auto answer = keyed_upload(png, uuid, {{"Idempotency-Key", key}});
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->status, 201) << key;
    }
    EXPECT_EQ(images_of(uuid), 2);
}

// A database made before uploads had keys gets the column when the server
// starts, keeps its images, and takes keys from then on.
TEST(UploadKeyMigration, AnOlderDatabaseIsBroughtUpToDate)
{
    // Dropping a column and restarting would upset the shared server's other tests.
    RunningServer server;
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    auto plain = shell::http_post_multipart(
        server.base() + "/upload",
        {{"image", make_png(5, 5, 1), "screenshot.png", "image/png"}, {"userId", uuid, "", ""}},
        {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", uuid}});
    ASSERT_TRUE(plain.ok() && plain->status == 201);
    const std::string old_url = json::parse(plain->body)["url"];
    // Back to the schema of the earlier version, then a new start.
    server.sql("DROP INDEX images_by_upload_key");
    // The index had to go first, because SQLite refuses to drop a column that an index uses.
    server.sql("ALTER TABLE images DROP COLUMN upload_key");
    if (!server.store.postgres)
        server.sql("PRAGMA user_version = 2");
    server.restart();

    auto http = server.http();
    auto old = http.Get(old_url.substr(server.base().size()) + ".png");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 200);
    if (!server.store.postgres) {
        EXPECT_EQ(server.sql("PRAGMA user_version"), "3");
    }
    const std::string png = make_png(6, 6, 2);
    shell::Headers headers {{"VERSION_KEY", app_version_key},
                            {"AUTH_UUID", uuid},
                            {"Idempotency-Key", "after-the-migration-01"}};
    std::vector<shell::MultipartPart> parts {{"image", png, "screenshot.png", "image/png"}, {"userId", uuid, "", ""}};
    auto first = shell::http_post_multipart(server.base() + "/upload", parts, headers);
    auto second = shell::http_post_multipart(server.base() + "/upload", parts, headers);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->status, 201) << first->body;
    EXPECT_EQ(second->status, 200) << second->body;
    // Counts the whole table, which works because this server has no other clients: the plain
    // upload and one keyed upload.
    EXPECT_EQ(server.sql("SELECT count(*) FROM images"), "2");
}

} // namespace

namespace {

// One person capturing at one a second for a minute stays within the
// default rate: every capture gets its link.
TEST(DefaultRate, AMinuteOfCapturesAtOneASecondIsAccepted)
{
    RunningServer server;
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    const std::string png = make_png(4, 4, 3);
    // No pause between the uploads: the minute's sixty captures arrive as one burst, which asks
    // more of the limit than one a second would.
    for (int capture = 0; capture < 60; ++capture) {
        auto answer = upload_png(server.port(), uuid, png);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 201) << "capture " << capture << ": " << answer->body;
    }
}

} // namespace
