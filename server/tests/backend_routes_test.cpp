// The backend as the app uses it: connect at start-up, upload after every
// capture, the links that the upload answers, and their refusals.

#include "fixture.hpp"

#include "shell/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace servertest;
using nlohmann::json;

namespace {

// Runs against one server shared by the whole suite. Images, log and counters therefore carry over
// from test to test, which is why each test that uploads makes its own client identifier and
// compares file counts before and after instead of expecting absolute numbers.
class Backend : public ::testing::Test {
protected:
    // The low image limit lets the refusal test pass it with a 500 by 500 picture. Any image that
    // a test expects to be stored must stay within 200000 bytes.
    static void SetUpTestSuite() { server = new RunningServer({"--max-image-bytes", "200000"}); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // The upload exactly as the app sends it, through the app's own HTTP client.
    static shell::Result<shell::HttpResponse> app_upload(const std::string& png, const std::string& uuid)
    {
        // The app connects at start-up, before any upload.
        connect_client(server->port(), uuid);
        // The identifier travels twice, as the AUTH_UUID header and as the userId field. The
        // server compares them, and UploadRefusalsStoreNothing covers the case where they
        // disagree.
        return shell::http_post_multipart(server->base() + "/upload",
                                          {{"image", png, "screenshot.png", "image/png"}, {"userId", uuid, "", ""}},
                                          {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", uuid}});
    }

    static RunningServer* server;
};

RunningServer* Backend::server = nullptr;

// Header names are compared without regard to case, as HTTP requires. The first match wins, and a
// missing header gives the same empty string as an empty one.
std::string header(const shell::HttpResponse& response, const std::string& name)
{
    for (const auto& [key, value] : response.headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

// Connects twice with one identifier and collects the tokens in a set, so a repeated token would
// leave one element instead of two.
TEST_F(Backend, ConnectAnswersATokenToTheAppsRequest)
{
    const std::string uuid = new_client_uuid();
    std::set<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        auto response
            = shell::http_get(server->base() + "/api/connect", {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", uuid}});
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status, 200);
        // With exceptions turned off, a body that is not JSON parses to a discarded value. The
        // check on the next line then fails and prints the body, where a throw would hide it.
        auto body = json::parse(response->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << response->body;
        ASSERT_TRUE(body["token_id"].is_string()) << response->body;
        EXPECT_FALSE(body.contains("error"));
        EXPECT_TRUE(std::regex_match(body["token_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
        tokens.insert(body["token_id"].get<std::string>());
    }
    EXPECT_EQ(tokens.size(), 2u) << "every connect gets a fresh token";
}

// Goes through missing, malformed, repeated and overlong headers. Each must give 400 with a JSON
// error and no token, and a POST to the same path must give 405.
TEST_F(Backend, ConnectRefusals)
{
    const std::string good = new_client_uuid();
    std::string upper = good;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    struct Case {
        const char* label;
        httplib::Headers headers;
    } cases[] = {
        {"no headers", {}},
        {"no AUTH_UUID", {{"VERSION_KEY", app_version_key}}},
        {"no VERSION_KEY", {{"AUTH_UUID", good}}},
        {"upper-case identifier", {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", upper}}},
        {"short identifier", {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", good.substr(1)}}},
        {"braced identifier", {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", "{" + good + "}"}}},
        {"path-like identifier", {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", "../../../../etc/passwd"}}},
        {"two identifiers", {{"VERSION_KEY", app_version_key}, {"AUTH_UUID", good}, {"AUTH_UUID", new_client_uuid()}}},
        {"version with blanks", {{"VERSION_KEY", app_version_key + " beta"}, {"AUTH_UUID", good}}},
        {"version too long", {{"VERSION_KEY", std::string(40, '1')}, {"AUTH_UUID", good}}},
    };
    // One client serves all cases, because its headers are passed with each request and none are
    // left over for the next.
    auto http = server->http();
    for (const auto& c : cases) {
        auto result = http.Get("/api/connect", c.headers);
        ASSERT_TRUE(result) << c.label;
        EXPECT_EQ(result->status, 400) << c.label;
        auto body = json_of(result);
        ASSERT_TRUE(body.is_object()) << c.label;
        EXPECT_TRUE(body["error"].is_string()) << c.label;
        EXPECT_FALSE(body.contains("token_id")) << c.label;
    }
    auto post = http.Post("/api/connect", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// Follows one image from the app's upload through the answer's links to the raw file, a
// conditional request and the page that shows it.
TEST_F(Backend, UploadAsTheAppSendsItServesTheSameBytes)
{
    const std::string uuid = new_client_uuid();
    const std::string png = make_png(120, 80, 7);
    auto response = app_upload(png, uuid);
    ASSERT_TRUE(response.ok()) << response.error();
    // This has to be an ASSERT: the links taken from the body below exist only after a 201.
    ASSERT_EQ(response->status, 201) << response->body;
    auto body = json::parse(response->body, nullptr, false);
    ASSERT_TRUE(body["url"].is_string()) << response->body;
    const std::string url = body["url"];
    const std::string base = server->base();
    ASSERT_TRUE(std::regex_match(url, std::regex(base + "/i/[0-9a-f]{32}"))) << url;
    EXPECT_EQ(header(*response, "Location"), url);
    ASSERT_TRUE(body["delete_url"].is_string());
    EXPECT_EQ(body["width"], 120);
    EXPECT_EQ(body["height"], 80);

    auto http = server->http();
    // The link with ".png" appended gives the raw file; the link alone gives the page checked
    // further down.
    auto raw = http.Get(path_of(url, base) + ".png");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 200);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary bodies on a mismatch.
    EXPECT_TRUE(raw->body == png) << "served bytes differ from the upload";
    EXPECT_EQ(raw->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(raw->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(raw->get_header_value("Cache-Control").find("max-age="), std::string::npos);
    const std::string etag = raw->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    // Sending the tag back must give 304 without a body, which shows that the server compares
    // If-None-Match with the tag it issued.
    auto again = http.Get(path_of(url, base) + ".png", {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());

    // The link itself is a page that shows the image.
    auto page = http.Get(path_of(url, base));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The last 32 characters of the link are the identifier. The page names the image by a
    // relative address, which a browser resolves from /i/<id> to /i/<id>.png.
    const std::string id = url.substr(url.size() - 32);
    EXPECT_NE(page->body.find("<img src=\"" + id + ".png\""), std::string::npos) << page->body;
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

// Sends the same bytes from the same client twenty times. An identifier derived from the content
// or the client would repeat, and the set would end up smaller than 20.
TEST_F(Backend, EveryUploadGetsItsOwnIdentifier)
{
    const std::string uuid = new_client_uuid();
    const std::string png = make_png(4, 4, 1);
    std::set<std::string> urls;
    for (int i = 0; i < 20; ++i) {
        auto response = app_upload(png, uuid);
        ASSERT_TRUE(response.ok() && response->status == 201);
        urls.insert(json::parse(response->body)["url"].get<std::string>());
    }
    EXPECT_EQ(urls.size(), 20u);
}

// Sends one faulty upload per case and checks three things: the status, a word of the error that
// shows it was refused for the intended reason, and an unchanged number of image files.
TEST_F(Backend, UploadRefusalsStoreNothing)
{
    const std::string uuid = new_client_uuid();
    const std::string other = new_client_uuid();
    const std::string png = make_png(10, 10, 3);
    const std::string boundary = "----lumivoraTestBoundary";
    // The client is connected first, so that a missing connect cannot be what refuses the cases
    // below.
    ASSERT_TRUE(connect_client(server->port(), uuid));
    const std::string form_type = "multipart/form-data; boundary=" + boundary;
    // An empty argument stands for the valid picture, so this helper cannot build a part with
    // empty image data.
    auto image = [&](std::string data = {}) {
        return Part {"image", data.empty() ? png : data, "screenshot.png", "image/png"};
    };
    std::string bad_crc = png;
    // Offset 40 is the last letter of the second chunk's type: 8 bytes of signature, 25 of IHDR
    // and 4 of length put the type at 37 to 40. A PNG checksum covers the type, so one flipped bit
    // makes the stored one wrong while the file keeps its length and signature.
    bad_crc[40] = static_cast<char>(bad_crc[40] ^ 1);
    // An empty auth leaves the header out, and reason is a part of the error text that must
    // appear. Most cases change one thing in an otherwise good request, so that no other check can
    // refuse it first. When adding a case, keep the rest valid in the same way.
    struct Case {
        const char* label;
        std::string auth;
        std::string content_type;
        std::string body;
        int status;
        const char* reason;
    } cases[] = {
        {"no AUTH_UUID", "", form_type, multipart_body({image(), {"userId", uuid}}, boundary), 400, "AUTH_UUID"},
        {"identifiers disagree", uuid, form_type, multipart_body({image(), {"userId", other}}, boundary), 400,
         "different"},
        {"malformed userId", uuid, form_type, multipart_body({image(), {"userId", "../" + uuid}}, boundary), 400,
         "userId"},
        {"path-like AUTH_UUID", "../../etc/passwd", form_type,
         multipart_body({image(), {"userId", "../../etc/passwd"}}, boundary), 400, "AUTH_UUID"},
        {"no image", uuid, form_type, multipart_body({{"userId", uuid}}, boundary), 400, "image"},
        {"no userId", uuid, form_type, multipart_body({image()}, boundary), 400, "userId"},
        {"image as a plain field", uuid, form_type, multipart_body({{"image", png}, {"userId", uuid}}, boundary), 400,
         "must be a file"},
        {"image twice", uuid, form_type, multipart_body({image(), image(), {"userId", uuid}}, boundary), 400, "twice"},
        {"unexpected field", uuid, form_type, multipart_body({image(), {"userId", uuid}, {"token", "x"}}, boundary),
         400, "unexpected"},
        {"JPEG bytes", uuid, form_type, multipart_body({image("\xff\xd8\xff\xe0JFIF"), {"userId", uuid}}, boundary),
         415, "PNG"},
        {"damaged PNG", uuid, form_type, multipart_body({image(bad_crc), {"userId", uuid}}, boundary), 415, "checksum"},
        {"PNG with a tail", uuid, form_type, multipart_body({image(png + "<html>"), {"userId", uuid}}, boundary), 415,
         "follows"},
        {"wrong part type", uuid, form_type,
         multipart_body({{"image", png, "screenshot.png", "image/jpeg"}, {"userId", uuid}}, boundary), 415,
         "image/png"},
        {"not multipart", uuid, "application/json", "{\"image\":\"x\"}", 415, "multipart"},
        {"multipart without boundary", uuid, "multipart/form-data", "", 415, "multipart"},
        {"truncated multipart", uuid, form_type, multipart_body({image(), {"userId", uuid}}, boundary).substr(0, 200),
         400, "malformed"},
        {"image over the limit", uuid, form_type,
         multipart_body({image(make_png(500, 500, 9)), {"userId", uuid}}, boundary), 413, "exceeds"},
    };
    for (const auto& c : cases) {
        // A new client for each case, so that a connection the server may have closed on a refused
        // body is not used for the next one.
        auto http = server->http();
        httplib::Headers headers = {{"VERSION_KEY", app_version_key}};
        if (!c.auth.empty())
            headers.emplace("AUTH_UUID", c.auth);
        // Counted just before the request, because earlier tests may have left images on the
        // shared server.
        std::size_t files_before = server->image_files();
        auto result = http.Post("/upload", headers, c.body, c.content_type.c_str());
        // Checks that an answer arrived at all. Even the body over the limit must be met with a
        // readable 413, not with a dropped connection.
        ASSERT_TRUE(result) << c.label << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << c.label << ": " << result->body;
        auto body = json_of(result);
        ASSERT_TRUE(body.is_object() && body["error"].is_string()) << c.label << ": " << result->body;
        // Several cases share the status 400, so the status alone would not show which check
        // refused the upload.
        EXPECT_NE(body["error"].get<std::string>().find(c.reason), std::string::npos)
            << c.label << ": " << result->body;
        EXPECT_FALSE(body.contains("url")) << c.label;
        EXPECT_EQ(server->image_files(), files_before) << c.label << " left a file behind";
    }
    auto get = server->http().Get("/upload");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->get_header_value("Allow"), "POST");
}

// Separates two kinds of refusal under /i/ and /d/: a well-formed link to nothing gives 404, and a
// malformed one gives 400. An identifier is 32 lower-case hex digits, so 31 digits or capitals are
// malformed. Under /releases/ and on unknown paths the answer is 404 in either case.
TEST_F(Backend, ImageLinkRefusals)
{
    const std::string unknown(32, 'a');
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {"/i/" + unknown, 404},
        {"/i/" + unknown + ".png", 404},
        {"/i/../../etc/passwd", 400},
        {"/i/..%2F..%2Fetc%2Fpasswd", 400},
        {"/i/%2e%2e", 400},
        {"/i/" + std::string(32, 'A'), 400},
        {"/i/" + std::string(31, 'a'), 400},
        {"/i/" + unknown + ".png.png", 400},
        {"/i/" + unknown + "/x", 400},
        {"/i/" + unknown + ".jpg", 400},
        {"/i/", 400},
        {"/d/" + unknown + "/" + unknown, 404},
        {"/d/" + unknown + "/../../x", 400},
        {"/d/" + unknown, 400},
        {"/releases/../../etc/passwd", 404},
        {"/releases/1.0.0/../../lumivora.sqlite3", 404},
        {"/nowhere", 404},
    };
    auto http = server->http();
    for (const auto& c : cases) {
        auto result = http.Get(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.path << ": " << result->body;
        // A passwd file has a line that begins with "root:", so finding it would mean that a path
        // had escaped to the file system, whatever the status says.
        EXPECT_EQ(result->body.find("root:"), std::string::npos) << c.path;
    }
}

// A delete changes state: from another site's page it is refused, like
// every other POST, and deletes nothing; the app (which sends no Origin), the
// app's pages and the confirmation page's own form still delete.
TEST_F(Backend, DeleteLinksRefuseForeignOrigins)
{
    const std::string uuid = new_client_uuid();
    const std::string base = server->base();
    // Returns the page path and the delete path of a new image. It uses EXPECT because ASSERT
    // returns without a value, which a lambda that returns a pair does not allow.
    auto upload = [&] {
        auto response = app_upload(make_png(9, 9, 12), uuid);
        EXPECT_TRUE(response.ok() && response->status == 201);
        auto body = json::parse(response.ok() ? response->body : "{}");
        return std::make_pair(path_of(body["url"], base), path_of(body["delete_url"], base));
    };
    // Writes the request by hand, so that the Origin header is exactly the given text, or absent
    // when the text is empty. The explicit length of 0 marks the POST as having no body.
    auto request = [&](const std::string& method, const std::string& path, const std::string& origin) {
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!origin.empty())
            head += "Origin: " + origin + "\r\n";
        return raw_request(server->port(), "127.0.0.1", head + "Content-Length: 0\r\nConnection: close\r\n\r\n").status;
    };
    auto http = server->http();
    // This one image must outlive all eight refused attempts (two methods from four origins), as
    // the app's own delete below needs it still there.
    const auto [page, del] = upload();
    for (const char* method : {"DELETE", "POST"}) {
        // The cases are another site, the opaque origin, the server's address with another port,
        // and the app's scheme with another host. The last two fail if only a part of the origin
        // is compared.
        for (const char* origin : {"https://attacker.example", "null", "http://127.0.0.1:1", "lumivora://elsewhere"}) {
            EXPECT_EQ(request(method, del, origin), 403) << method << " from " << origin;
            // A 403 alone does not prove that nothing happened, so the image is fetched again
            // after each attempt.
            EXPECT_EQ(http.Get(page + ".png")->status, 200) << method << " from " << origin << " deleted nothing";
        }
    }

    // The app's own delete, through its HTTP client.
    auto deleted = shell::http_delete(server->base() + del);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted->status, 204);
    EXPECT_EQ(http.Get(page + ".png")->status, 404);

    // The confirmation page's form, from the server's own origin; the page
    // lets the browser send that origin (under no-referrer it would send "null").
    const auto [page2, del2] = upload();
    auto confirm = http.Get(del2);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->get_header_value("Referrer-Policy"), "same-origin");
    // A second header with another policy beside this one would leave the choice to the browser,
    // so exactly one is required.
    EXPECT_EQ(confirm->get_header_value_count("Referrer-Policy"), 1u);
    // The page's own policy counts too (WebKit sends "null" under it otherwise).
    EXPECT_NE(confirm->body.find("<meta name=\"referrer\" content=\"same-origin\">"), std::string::npos)
        << confirm->body;
    EXPECT_EQ(confirm->body.find("no-referrer"), std::string::npos) << confirm->body;
    // The form's POST is answered with a page, hence 200, while DELETE gives 204 without a body.
    EXPECT_EQ(request("POST", del2, base), 200);
    EXPECT_EQ(http.Get(page2 + ".png")->status, 404);

    // The app's pages.
    const auto [page3, del3] = upload();
    EXPECT_EQ(request("DELETE", del3, "lumivora://localhost"), 204);
    EXPECT_EQ(http.Get(page3 + ".png")->status, 404);
}

// Takes a new image through a wrong key, the confirmation page and the real delete, once for each
// method. Every step but the last must leave the image served.
TEST_F(Backend, DeleteLinkRemovesTheImage)
{
    const std::string uuid = new_client_uuid();
    auto http = server->http();
    const std::string base = server->base();
    // Each round uploads its own image, because the round before has deleted its one.
    for (const std::string method : {"POST", "DELETE"}) {
        auto response = app_upload(make_png(9, 9, 11), uuid);
        ASSERT_TRUE(response.ok() && response->status == 201);
        auto body = json::parse(response->body);
        const std::string page = path_of(body["url"], base);
        const std::string del = path_of(body["delete_url"], base);
        ASSERT_TRUE(std::regex_match(del, std::regex("/d/[0-9a-f]{32}/[0-9a-f]{32}"))) << del;

        // A wrong key is answered like a missing image and deletes nothing.
        const std::string wrong = del.substr(0, del.size() - 32) + std::string(32, '0');
        // Only the key at the end of the path was replaced; the identifier still names a stored
        // image, so the 404 can come from nothing but the key.
        auto refused = http.Post(wrong, "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 404) << method;
        EXPECT_EQ(http.Get(page + ".png")->status, 200) << method;

        // The link shows a confirmation and changes nothing by itself.
        auto confirm = http.Get(del);
        ASSERT_TRUE(confirm);
        EXPECT_EQ(confirm->status, 200);
        // The page has to offer a form that posts, since opening the link is a GET and must not
        // delete, for example when a link preview fetches it.
        EXPECT_NE(confirm->body.find("<form method=\"post\""), std::string::npos);
        EXPECT_EQ(http.Get(page + ".png")->status, 200);

        // Taken after the refused attempt and the confirmation, so the difference below belongs to
        // the delete alone.
        std::size_t files_before = server->image_files();
        auto done = method == "POST" ? http.Post(del, "", "application/x-www-form-urlencoded") : http.Delete(del);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, method == "POST" ? 200 : 204) << method;
        EXPECT_EQ(http.Get(page + ".png")->status, 404) << method;
        EXPECT_EQ(http.Get(page)->status, 404) << method;
        // Exactly one file fewer: the image's bytes left the disk, and no other image went with
        // them.
        EXPECT_EQ(server->image_files(), files_before - 1) << method;
        EXPECT_EQ(http.Get(del)->status, 404) << method << ": a used delete link is spent";
    }
    // The request log never shows delete keys.
    std::smatch key;
    // Read after both rounds, when delete links have been requested by GET, POST and DELETE, with
    // right and wrong keys.
    const std::string log = server->process->log();
    // Looks for the full pair of identifier and key; a logged path that leaves out or masks the
    // key does not match.
    EXPECT_FALSE(std::regex_search(log, key, std::regex("/d/[0-9a-f]{32}/[0-9a-f]{32}"))) << log;
}

// Every log line starts with the time it was written, RFC 3339 in UTC, in
// the order written.
TEST(RequestLog, EveryLineStartsWithItsTimeInUtc)
{
    using Clock = std::chrono::system_clock;
    // Stamps carry whole milliseconds, so the lower bound is cut to them too. Otherwise a start at
    // .1237 s would lie after a line stamped .123 in the same millisecond.
    const auto before = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
    // A server of its own, so that the log holds this test's requests and the time window fits
    // every line in it.
    RunningServer server;
    auto http = server.http();
    const std::string uuid = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), uuid));
    ASSERT_TRUE(http.Get("/"));
    ASSERT_TRUE(http.Get("/i/0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(http.Post("/login", R"({"username":"nobody","password":"wrong guess"})", "application/json"));
    // An oversized request head is refused by the front, which logs through
    // the same path.
    RawReply refused
        = raw_request(server.port(), "127.0.0.1", "GET / HTTP/1.1\r\n" + std::string(20000, 'x') + "\r\n\r\n");
    // An answer must have come back, because the 431 line expected below belongs to this request.
    ASSERT_FALSE(refused.closed_without_answer);

    // The log line is written after the answer is sent: wait for it.
    const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (.+)$)");
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to ten seconds and stops as soon as enough lines are there. The whole log is
    // read anew each time, which is why the list is cleared first.
    while (std::chrono::steady_clock::now() < deadline) {
        lines.clear();
        std::istringstream in(server.process->log());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Five requests were made above: the connect, two GETs, the login and the oversized head.
        // Each should leave a line.
        if (lines.size() >= 5)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(lines.size(), 5u) << server.process->log();
    // Taken after the log was read, so no line in the list can be later than this bound.
    const auto after = Clock::now();

    // Starting from the lower bound lets the first line pass through the same order check as the
    // others.
    Clock::time_point previous = before;
    // The blank after "GET /" keeps that entry from matching the longer paths. The oversized
    // request is looked for by its status alone.
    const char* expected[]
        = {"GET /api/connect 200", "GET / ", "GET /i/0123456789abcdef0123456789abcdef 404", "POST /login 401", "431"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
        std::tm tm {};
        // A tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        // timegm() reads the fields as UTC whatever the machine's zone, where mktime() would shift
        // them by the local offset and defeat the check on the next line.
        const auto at = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(std::stoi(m[7]));
        EXPECT_GE(at, before) << lines[i] << ": a stamp in local time, not UTC, would miss this window";
        EXPECT_LE(at, after) << lines[i];
        // Equal stamps are allowed, since two lines can be written within one millisecond.
        EXPECT_GE(at, previous) << lines[i];
        previous = at;
    }
    // Each line is written after its answer, so the next request may log
    // first: look for every request, in any order.
    for (const char* request : expected) {
        bool found = false;
        for (const std::string& line : lines)
            found = found || line.find(request) != std::string::npos;
        EXPECT_TRUE(found) << request << " is not in the log:\n" << server.process->log();
    }
}

} // namespace
