// The update manifest as an operator publishes it by placing files in the
// data folder, and the package download it points at.

#include "fixture.hpp"

#include "shell/update_manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace servertest;
using nlohmann::json;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement, and a
// request sent right after the call finds the whole file. Binary mode keeps the bytes exactly as
// given.
void write_file(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(Updates, NothingPlacedMeans204ThenAReleaseIsOfferedWithoutARestart)
{
    // One server and one client serve the whole test. The folders are filled only after the first
    // request has been answered with 204, so the later 200 shows that the server looks at the data
    // folder again while it runs.
    RunningServer server;
    auto http = server.http();
    auto none = http.Get("/api/updater", {{"Accept", "application/json"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
    EXPECT_TRUE(none->body.empty());

    // The pattern makes lost or shifted blocks visible. The product alone would repeat every 256
    // bytes, but the shifted index changes every 128: byte 0 is 0, while byte 256 is 0 ^ 2 = 2.
    std::string package(300000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>((i * 131) ^ (i >> 7));
    const std::string signature
        = "untrusted comment: signature from minisign secret key\n"
          "RUQf6LRCGA9i5/+6P1c7Z2TgE1HzoE1MpS1PHxRMu0n1PvVzRRd7/IAx0CRk5yvd1QT0yaVT3z3eqSRvXzR/dRzHKgz2nLNE3wM=\n"
          "trusted comment: timestamp:1718000000\tfile:lumivora\n"
          "M7kJhEKk2RItDuqMkCc3r1fIHQqEo5HcjKfNjLhA4Ck9qzbXhJCHSQm9I5BMtZ1OtN2HIdUpTeqGfhAQQyGMBA==\n";
    const std::string releases = server.data + "/releases";
    write_file(releases + "/1.9.0/lumivora", package);
    write_file(releases + "/1.9.0/lumivora.minisig", signature);
    write_file(releases + "/1.9.0/notes.txt", "Sharper captures.\nFewer clicks.\n");
    // This release is signed too, so it could be offered if 1.9.0 were not the higher version.
    write_file(releases + "/1.8.9/lumivora", "old");
    write_file(releases + "/1.8.9/lumivora.minisig", signature);
    write_file(releases + "/2.0.0-dev/lumivora", "unsigned"); // no signature: not offered
    write_file(releases + "/nightly/lumivora", "not a version");
    write_file(releases + "/nightly/lumivora.minisig", signature);

    auto offered = http.Get("/api/updater", {{"Accept", "application/json"}});
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->status, 200) << offered->body;
    EXPECT_EQ(offered->get_header_value("Content-Type"), "application/json");
    // With exceptions turned off, a body that is not JSON gives a discarded value, and the next
    // check fails with the body printed instead of the test ending in a throw.
    json manifest = json::parse(offered->body, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << offered->body;
    EXPECT_EQ(manifest["version"], "1.9.0");
    // The file ends in a newline that the manifest leaves out, while the newline between the two
    // lines stays.
    EXPECT_EQ(manifest["notes"], "Sharper captures.\nFewer clicks.");
    ASSERT_TRUE(manifest["pub_date"].is_string());
    EXPECT_TRUE(std::regex_match(manifest["pub_date"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
    const json& platform = manifest["platforms"]["linux-x86_64"];
    ASSERT_TRUE(platform.is_object()) << offered->body;
    // The whole signature file, comment lines included, travels as one base64 string.
    EXPECT_EQ(platform["signature"], base64_encode(signature));
    const std::string url = platform["url"];
    EXPECT_EQ(url, server.base() + "/releases/1.9.0/lumivora");

    // The app's own manifest reader takes it as it is.
    auto read_by_app = shell::parse_update_manifest(offered->body, "linux-x86_64");
    ASSERT_TRUE(read_by_app.ok()) << read_by_app.error();
    EXPECT_EQ(read_by_app->version, "1.9.0");
    EXPECT_EQ(read_by_app->url, url);
    EXPECT_EQ(read_by_app->signature, base64_encode(signature));
    EXPECT_TRUE(shell::check_rfc3339(read_by_app->pub_date).ok());

    auto download = http.Get(path_of(url, server.base()));
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two packages of 300000 bytes.
    EXPECT_TRUE(download->body == package) << "the package arrives unchanged";
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/octet-stream");

    // Only the package of an offered release can be downloaded. An unsigned release, a folder that
    // is not a version, the files beside the package and the folder itself all answer 404, as if
    // they were not there.
    for (const char* path : {"/releases/2.0.0-dev/lumivora", "/releases/nightly/lumivora",
                             "/releases/1.9.0/lumivora.minisig", "/releases/1.9.0/notes.txt", "/releases/1.9.0/"}) {
        auto refused = http.Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 404) << path;
    }
}

TEST(Updates, LinksFollowThePublicAddress)
{
    // The address has a path and a trailing slash. The link must keep the path and join it with a
    // single slash, whatever address the request itself came in on.
    RunningServer server({"--public-url", "https://share.example.com/lumivista/"});
    write_file(server.data + "/releases/1.8.10/lumivora", "x");
    write_file(server.data + "/releases/1.8.10/lumivora.minisig", "untrusted comment: c\nRWQ\n");
    auto offered = server.http().Get("/api/updater");
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->status, 200);
    EXPECT_EQ(json::parse(offered->body)["platforms"]["linux-x86_64"]["url"],
              "https://share.example.com/lumivista/releases/1.8.10/lumivora");
}

} // namespace
