// The client identifier file, and the connect and upload exchanges against a
// real HTTP server on loopback.

#include "../support/mini_http.hpp"
#include "api/uploader.hpp"
#include "commands/connection.hpp"
#include "commands/screenshot.hpp"
#include "commands/uploads.hpp"
#include "core/client_id.hpp"
#include "../support/fake_app.hpp"
#include "../support/scratch_home.hpp"
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sys/stat.h>

using namespace lumivora;
namespace fs = std::filesystem;

namespace {

// Runs the client identifier, connect and upload code against scratch folders, a fake app and an
// HTTP server on loopback. Scratch supplies the folders and the app, and Exchange adds the server.
// A typical exchange test sets the server's answers, runs a command with stdout captured, then
// checks the log text, the recorded requests and what reached the fake app's clipboard, browser
// and notifications. Delayed work does not run by itself: a test steps it with fire_delayed and
// then run_tasks. Settings and identifier files must be written before the command that reads
// them.
struct Scratch : ::testing::Test {
    // The settings are read from here: none unless a test writes them.
    testsupport::ScratchHome home {"backend-home"};
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    // The process id keeps test programs that run side by side apart. Tests within one process get
    // the same path, which is why it is removed both before and after each of them.
    fs::path root = fs::temp_directory_path() / ("lumivora-backend-" + std::to_string(::getpid()));
    fs::path file;

    void SetUp() override
    {
        // Clears what an earlier process with the same id may have left. The data folder is then
        // named but not created, so the code under test starts from a true first run.
        fs::remove_all(root);
        app->data_dir = root / "data" / "com.lumivora.app";
        file = app->data_dir / "client_uuid.txt";
    }
    void TearDown() override { fs::remove_all(root); }
    // Plants an identifier file with exactly these bytes. Binary mode matters, as the cases
    // include line ends and bytes that are not valid text.
    void store(const std::string& content)
    {
        fs::create_directories(app->data_dir);
        std::ofstream(file, std::ios::binary) << content;
    }
    // Gives the file's raw bytes, or an empty string when there is no file.
    std::string read() const
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(Scratch, FirstRunCreatesAVersion4IdentifierAndLaterRunsReuseIt)
{
    // Readable by everyone whatever the umask, as it always was.
    mode_t previous = ::umask(077);
    // The mask is put back before the first assertion, since a failing ASSERT leaves the test at
    // once and would pass the strict mask on to later tests.
    auto first = core::get_or_create_client_id(app);
    ::umask(previous);
    ASSERT_TRUE(first.ok()) << first.error();
    // With umask 077 a file simply created as 0644 would end up as 0600, so an exact 0644 shows
    // that the mode is set independently of the mask.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(std::distance(fs::directory_iterator(app->data_dir), fs::directory_iterator()), 1)
        << "no temporary file may be left behind";
    std::string text = read();
    // The whole content has to match, so a trailing newline would fail too. The fixed 4 is the
    // version digit, and 8, 9, a or b is the variant.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << text;
    EXPECT_EQ(core::uuid_text(*first), text);
    // Equal content alone would not tell reuse from a rewrite with the same text, so the
    // modification time is compared as well.
    auto written = fs::last_write_time(file);
    auto second = core::get_or_create_client_id(app);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(fs::last_write_time(file), written) << "the file must not be rewritten";
}

TEST_F(Scratch, AcceptedAndRefusedFileForms)
{
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string content;
        const char* failure; // nullptr: accepted as `id`
    };
    // Braces are accepted around the hyphenated form but not around the bare 32 digits, and the
    // urn prefix counts in lower case alone. The last case fails earlier than the others: 0xff is
    // not valid UTF-8, so the error comes from reading and not from parsing.
    for (const auto& c : std::vector<Case> {
             {id, nullptr},
             {"0F8FAD5B-D9CB-469F-A165-70867728950E", nullptr},
             {id + "\n", nullptr},
             {"  \t" + id + " \r\n", nullptr},
             {"\u00a0" + id + "\u2003", nullptr}, // Unicode white space
             {"{" + id + "}", nullptr},
             {"urn:uuid:" + id, nullptr},
             {"0f8fad5bd9cb469fa16570867728950e", nullptr},
             {"{0f8fad5bd9cb469fa16570867728950e}", "Failed to parse UUID"},
             {"URN:UUID:" + id, "Failed to parse UUID"},
             {"", "Failed to parse UUID"},
             {"not an identifier", "Failed to parse UUID"},
             {"\xEF\xBB\xBF" + id, "Failed to parse UUID"}, // a byte-order mark is not white space
             {id + "\xff", "Failed to read UUID file"},
         }) {
        store(c.content);
        auto result = core::get_or_create_client_id(app);
        if (!c.failure) {
            ASSERT_TRUE(result.ok()) << c.content << ": " << result.error();
            // The identifier is compared in its printed form, so the upper-case input must come
            // out in lower case.
            EXPECT_EQ(core::uuid_text(*result), id) << c.content;
        } else {
            ASSERT_FALSE(result.ok()) << c.content;
            // Searching backwards from position 0 can match nowhere but at the start, so a result
            // of 0 means that the error begins with this text. What follows it is left open.
            EXPECT_EQ(result.error().rfind(c.failure, 0), 0u) << result.error();
        }
        EXPECT_EQ(read(), c.content) << "the file is never rewritten";
    }
}

TEST_F(Scratch, FolderFailures)
{
    // An empty path is how the fake app says that it has no data folder.
    app->data_dir.clear();
    auto unresolved = core::get_or_create_client_id(app);
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error().rfind("Failed to get app data directory", 0), 0u);

    fs::create_directories(root);
    // A regular file named "data" makes it impossible to create data/com.lumivora.app. Unlike a
    // missing permission, this also stops root.
    std::ofstream(root / "data") << "a file in the way";
    app->data_dir = root / "data" / "com.lumivora.app";
    auto blocked = core::get_or_create_client_id(app);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().rfind("Failed to create app data directory", 0), 0u);
}

TEST_F(Scratch, SimultaneousFirstRunsAgreeOnOneIdentifier)
{
    // One round may happen to run the two calls one after the other, so the race is tried twenty
    // times.
    for (int round = 0; round < 20; ++round) {
        // The calls compete only while no identifier file exists, so each round has to start
        // without one.
        fs::remove_all(root);
        std::promise<void> go;
        // Both threads wait on the same future, so set_value releases them at nearly the same
        // moment, whichever was started first.
        std::shared_future<void> start = go.get_future().share();
        auto call = [&] {
            start.wait();
            return core::get_or_create_client_id(app);
        };
        // The launch policy is given explicitly because the default one may defer both calls to
        // get(), where they would run one after the other.
        auto a = std::async(std::launch::async, call);
        auto b = std::async(std::launch::async, call);
        go.set_value();
        auto ra = a.get();
        auto rb = b.get();
        ASSERT_TRUE(ra.ok() && rb.ok());
        EXPECT_EQ(*ra, *rb);
        // Agreeing with each other is not enough: if the file held a third value, the next run
        // would use a different identifier.
        EXPECT_EQ(core::uuid_text(*ra), read());
    }
}

TEST(ConnectResponse, StrictParsing)
{
    struct Case {
        const char* body;
        bool ok;
        std::optional<std::string> token, error;
    };
    // A null field counts as absent and unknown fields are skipped. A repeated key, a wrong type,
    // anything but white space after the object, and a top level that is not an object make the
    // whole answer fail.
    for (auto c : std::vector<Case> {
             {R"({"token_id": "t1"})", true, "t1", std::nullopt},
             {R"({"token_id": "t1", "error": "e", "other": [1, {"x": 2}]})", true, "t1", "e"},
             {R"({"token_id": null, "error": null})", true, std::nullopt, std::nullopt},
             {"{}  \n", true, std::nullopt, std::nullopt},
             {R"({"token_id": "a", "token_id": "b"})", false, {}, {}},
             {R"({"token_id": 5})", false, {}, {}},
             {R"({"error": false})", false, {}, {}},
             {R"({"token_id": "a"} x)", false, {}, {}},
             {R"({"token_id": "a"}{})", false, {}, {}},
             {"", false, {}, {}},
             {"<html>oops</html>", false, {}, {}},
             {"[]", false, {}, {}},
         }) {
        auto parsed = commands::parse_connect_response(c.body);
        // This has to stop the test on a mismatch, because the fields read below exist only in a
        // parsed result.
        ASSERT_EQ(parsed.ok(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(parsed->token_id, c.token) << c.body;
            EXPECT_EQ(parsed->error, c.error) << c.body;
        }
    }
}

TEST(ConnectResponse, DebugRenderingHidesSecrets)
{
    // One harmless header and two secret ones: the content type has to show up in the text, while
    // the cookie and the authorization value must not.
    shell::HttpResponse response {
        200,
        {{"Content-Type", "application/json"}, {"Set-Cookie", "session=abc123"}, {"Authorization", "Bearer xyz"}},
        "{}"};
    std::string text = commands::describe_response("http://h/api/connect", response);
    EXPECT_NE(text.find("status: 200"), std::string::npos);
    EXPECT_NE(text.find("http://h/api/connect"), std::string::npos);
    EXPECT_NE(text.find("application/json"), std::string::npos);
    EXPECT_EQ(text.find("abc123"), std::string::npos);
    EXPECT_EQ(text.find("xyz"), std::string::npos);
    // The description has to fit on one line of the log.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Adds a loopback server to the scratch folders and the fake app. It lives as long as one test, so
// the requests it records belong to that test alone.
struct Exchange : Scratch {
    testsupport::MiniHttp server;

    // Sets the answer of the connect page, calls the service with stdout captured, and returns the
    // result with the log text. The capture is closed before any assertion runs. The identifier is
    // sent as given, even though it is not a UUID.
    std::pair<shell::Result<std::string>, std::string> connect(const std::string& body, int status)
    {
        server.page("/api/connect", "application/json", body, status);
        testing::internal::CaptureStdout();
        auto result = commands::connect_to_backend("not-a-uuid", server.base());
        return {result, testing::internal::GetCapturedStdout()};
    }
};

TEST_F(Exchange, ConnectCases)
{
    struct Case {
        const char* body;
        int status;
        bool ok;
        const char* value; // the token, or the failure text (prefix)
        const char* logged;
    };
    // The body decides and not the status: a 500 with an error field yields that field's text, and
    // a token wins over an error beside it. An object with neither is an invalid response, and a
    // body that is not JSON is a parse failure with 200 as well as with 503.
    for (auto c : std::vector<Case> {
             {R"({"token_id": "tok-1"})", 200, true, "tok-1", "Connected successfully\n"},
             {R"({"token_id": "tok-2", "error": "ignored"})", 200, true, "tok-2", "Connected successfully\n"},
             {R"({"error": "maintenance"})", 500, false, "maintenance", "Connection failed: maintenance\n"},
             {"{}", 200, false, "Invalid response from backend", "Raw response: "},
             {R"({"token_id": null, "error": null})", 200, false, "Invalid response from backend", "Raw response: "},
             {"<html>busy</html>", 503, false, "Failed to parse response: ", "Raw response: "},
             {"", 200, false, "Failed to parse response: ", "Raw response: "},
         }) {
        auto [result, out] = connect(c.body, c.status);
        EXPECT_EQ(out.rfind("Connecting to backend\nRaw response: Response { url: \"" + server.base()
                                + "/api/connect\", status: " + std::to_string(c.status),
                            0),
                  0u)
            << out;
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(out.find("session=secret-value"), std::string::npos) << "cookie value logged: " << out;
        // Both sample tokens begin with "tok-", so one search covers them.
        EXPECT_EQ(out.find("tok-"), std::string::npos) << "the token itself is never logged";
        ASSERT_EQ(result.ok(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(*result, c.value);
        else
            EXPECT_EQ(result.error().rfind(c.value, 0), 0u) << result.error();
    }
    // The server has recorded the requests of every case above; the first one stands for all, as
    // the headers do not depend on the answer.
    auto requests = server.recorded();
    ASSERT_FALSE(requests.empty());
    const auto& first = requests.front();
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.header("VERSION_KEY"), "1.8.7");
    EXPECT_EQ(first.header("AUTH_UUID"), "not-a-uuid");
    // Our two headers, in this order.
    int version_at = -1, uuid_at = -1;
    for (size_t i = 0; i < first.headers.size(); ++i) {
        if (first.headers[i].first == "VERSION_KEY")
            version_at = static_cast<int>(i);
        if (first.headers[i].first == "AUTH_UUID")
            uuid_at = static_cast<int>(i);
    }
    // -1 marks a header that was not found. A version_at of at least 0 that is also below uuid_at
    // therefore proves that both were sent, besides their order.
    EXPECT_LT(version_at, uuid_at);
    EXPECT_GE(version_at, 0);
}

TEST_F(Exchange, UnreachableService)
{
    testing::internal::CaptureStdout();
    // Nothing is expected to listen on port 1, so the connection fails without waiting for a
    // timeout.
    auto result = commands::connect_to_backend("x", "http://127.0.0.1:1");
    // The text is not needed, but the capture must end before an assertion can leave the test.
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Failed to connect to backend: ", 0), 0u) << result.error();
}

// Pulls the named part out of a multipart body.
struct Part {
    // The first two hold whole header lines, name included, and are empty when the part has no
    // such header. The data is kept as raw bytes.
    std::string disposition, type, data;
};
// Splits a multipart body at its boundary, going from one delimiter to the next until the closing
// one.
std::vector<Part> parts_of(const testsupport::RecordedRequest& request)
{
    std::string type = request.header("Content-Type");
    // The 9 is the length of "boundary=". Everything after it is taken as the boundary, so it has
    // to be the last parameter and unquoted. In the body each delimiter has two more dashes in
    // front.
    std::string boundary = "--" + type.substr(type.find("boundary=") + 9);
    std::vector<Part> parts;
    size_t at = request.body.find(boundary);
    while (at != std::string::npos) {
        size_t start = at + boundary.size();
        // A delimiter followed by two dashes closes the body, so no part comes after it.
        if (request.body.compare(start, 2, "--") == 0)
            break;
        size_t head_end = request.body.find("\r\n\r\n", start);
        // The line break before the next delimiter belongs to the delimiter. Searching for both
        // together keeps it out of the data and lets the data hold line breaks and dashes of its
        // own.
        size_t next = request.body.find("\r\n" + boundary, head_end);
        std::string head = request.body.substr(start, head_end - start);
        Part part;
        auto line = [&](const std::string& name) {
            auto p = head.find(name);
            // The last header has no line break after it, because the head was cut there. The
            // search then gives npos, the length becomes very large, and substr stops at the end
            // of the head.
            return p == std::string::npos ? std::string() : head.substr(p, head.find("\r\n", p) - p);
        };
        part.disposition = line("Content-Disposition");
        part.type = line("Content-Type");
        // The 4 skips the blank line after the headers. With head_end at 100 and next at 112, the
        // data is the 8 bytes from 104 on.
        part.data = request.body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(part);
        // Steps over the line break so that the position is on the delimiter again. npos is passed
        // on unchanged, since adding 2 would wrap round to 1 and restart the search.
        at = next == std::string::npos ? next : next + 2;
    }
    return parts;
}

TEST_F(Exchange, UploadSendsBothPartsAndSharesTheLink)
{
    server.page("/upload", "application/json", R"({"url": "https://share.example/abc", "delete_url": "x"})", 201);
    fs::create_directories(root);
    fs::path saved = root / "screenshot_1.png";
    // The bytes include a zero, 255, a line break and two dashes, which would be damaged by text
    // handling or by a careless split at the boundary.
    std::vector<std::uint8_t> png {0x89, 'P', 'N', 'G', 0, 1, 2, 255, '\r', '\n', '-', '-'};
    std::ofstream(saved, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());

    testing::internal::CaptureStdout();
    commands::share_capture(app, png, saved, server.base());
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out,
              "Image uploaded. URL: https://share.example/abc\nCopying URL to clipboard: https://share.example/abc\n");
    // The link is opened in the browser as well as copied.
    EXPECT_EQ(app->opened, std::vector<std::string> {"https://share.example/abc"});
    EXPECT_EQ(app->clipboard, "https://share.example/abc");

    auto requests = server.recorded();
    ASSERT_EQ(requests.size(), 1u);
    const auto& upload = requests[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path, "/upload");
    EXPECT_EQ(upload.header("VERSION_KEY"), "1.8.7");
    // No identifier was stored beforehand, so the upload itself had to create the file. The header
    // and the userId part must both carry what it wrote.
    std::string uuid = read();
    EXPECT_EQ(upload.header("AUTH_UUID"), uuid);
    auto parts = parts_of(upload);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0].disposition.find("name=\"image\""), std::string::npos);
    EXPECT_NE(parts[0].disposition.find("filename=\"screenshot.png\""), std::string::npos);
    EXPECT_EQ(parts[0].type, "Content-Type: image/png");
    EXPECT_EQ(parts[0].data, std::string(png.begin(), png.end()));
    EXPECT_NE(parts[1].disposition.find("name=\"userId\""), std::string::npos);
    // Without a file name the part is an ordinary form value and not a second file.
    EXPECT_EQ(parts[1].disposition.find("filename"), std::string::npos);
    EXPECT_TRUE(parts[1].type.empty());
    EXPECT_EQ(parts[1].data, uuid);
}

TEST_F(Exchange, UploadFailuresFallBackToTheFileAddress)
{
    struct Case {
        const char* body;
        int status;
        const char* reason;
    };
    fs::create_directories(root / "shots");
    fs::path saved = root / "shots" / "screenshot_2.png";
    std::ofstream(saved) << "png";
    // The expected address uses the resolved path, because the temporary folder may itself be
    // reached through a link.
    std::string file_url = "file://" + fs::canonical(saved).string();
    // A failure status is reported whatever the body holds. With a success status, the body must
    // be JSON and an object whose url is a string; the two ways to miss that have different
    // reasons.
    for (auto c : std::vector<Case> {
             {R"({"error": "nope"})", 500, "Upload failed with status: 500 Internal Server Error"},
             {"gone", 404, "Upload failed with status: 404 Not Found"},
             {R"({"url": 42})", 200, "No URL in response"},
             {R"(["https://a.example/x"])", 200, "No URL in response"},
             {R"({"link": "https://a.example/x"})", 201, "No URL in response"},
             {"<html></html>", 200, "error decoding response body"},
         }) {
        server.page("/upload", "application/json", c.body, c.status);
        app->opened.clear();
        testing::internal::CaptureStdout();
        // The path takes a detour through "..", so the address matches only if the path was
        // resolved first.
        commands::share_capture(app, {1, 2, 3}, root / "shots" / ".." / "shots" / "screenshot_2.png", server.base());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(std::string("Image upload failed, fallback to file path. Error: ") + c.reason, 0), 0u)
            << out;
        EXPECT_NE(out.find("Failed to open local file: "), std::string::npos)
            << "the open scope refuses file addresses";
        EXPECT_NE(out.find("Copying URL to clipboard: " + file_url + "\n"), std::string::npos) << out;
        EXPECT_EQ(app->clipboard, file_url);
        EXPECT_TRUE(app->opened.empty());
    }
}

TEST_F(Exchange, UnreachableUploadAndLinksOutsideTheScope)
{
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, root / "missing.png", "http://127.0.0.1:1");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Image upload failed, fallback to file path. Error: Upload error: ", 0), 0u) << out;
    EXPECT_EQ(app->clipboard, "file://" + (root / "missing.png").string()) << "unresolvable paths are used as built";

    // Only web links are handed on: anything else is the upload's failure.
    server.page("/upload", "application/json", R"({"url": "ftp://files.example/x"})", 200);
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, root / "missing.png", server.base());
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Image upload failed, fallback to file path. Error: The link in the response is not a web "
                        "address\n",
                        0),
              0u)
        << out;
    EXPECT_EQ(app->clipboard, "file://" + (root / "missing.png").string());
}

TEST_F(Exchange, BrokenIdentifierEndsTheTaskBeforeUploading)
{
    store("garbage");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // A broken identifier is not treated as a failed upload: there is no fallback to the file's
    // address, and the clipboard stays empty.
    commands::share_capture(app, {1}, root / "x.png", server.base());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to parse UUID", 0), 0u);
    EXPECT_TRUE(server.recorded().empty());
    EXPECT_TRUE(app->clipboard.empty());
}

// Writes the settings into the scratch home, creating their folder first. A failed ASSERT in here
// leaves this helper and not the test that called it.
void store_settings(const core::UserSettings& settings)
{
    fs::create_directories(core::settings_path().parent_path());
    ASSERT_TRUE(core::save_user_settings(settings).ok());
}

// Lets GLib turn a file address back into a path. The address is placed in single quotes for the
// shell, so it must not contain one. No newline is written after the path, and the output can be
// compared as it is.
std::string glib_path_of(const std::string& url)
{
    std::string command = "/usr/bin/python3 -c 'import sys; from gi.repository import GLib; "
                          "sys.stdout.write(GLib.filename_from_uri(sys.argv[1])[0])' '"
                          + url + "'";
    // The pointer closes the pipe and waits for the child on return. If popen fails, the pointer
    // is null, the loop is skipped and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

TEST_F(Scratch, FileAddressesArePercentEncodedAndLeadBackToTheFile)
{
    struct Case {
        std::string name;
        std::string encoded;
    };
    for (const Case& c : {
             // Slashes stay, and so do letters, digits and "-", "_", "." and "~"; the rest is
             // escaped byte by byte. "ü" is two bytes in UTF-8 and becomes %C3%BC, and "100%"
             // becomes "100%25", so that the percent sign is not read as the start of an escape.
             Case {"Lumivista Screenshots/screenshot_1.png", "Lumivista%20Screenshots/screenshot_1.png"},
             Case {"Grüße/ß.png", "Gr%C3%BC%C3%9Fe/%C3%9F.png"},
             Case {"100%/#1?/a&b;c=d.png", "100%25/%231%3F/a%26b%3Bc%3Dd.png"},
             Case {"plain-name_~.png", "plain-name_~.png"},
         }) {
        fs::path file = root / c.name;
        fs::create_directories(file.parent_path());
        // The file has to exist, because the address is built from its resolved path.
        std::ofstream(file) << "png";
        const std::string url = commands::file_url(file);
        EXPECT_EQ(url, "file://" + fs::canonical(root).string() + "/" + c.encoded);
        // GLib's own reading of the address names the same file.
        EXPECT_EQ(glib_path_of(url), fs::canonical(file).string()) << url;
    }
}

TEST_F(Exchange, WithUploadsOffNothingLeavesTheMachine)
{
    core::UserSettings off;
    off.upload_enabled = false;
    store_settings(off);
    // The upload page would answer with a link, so an empty request record further down shows that
    // no attempt was made, rather than that one failed.
    server.page("/upload", "application/json", R"({"url": "https://share.example/abc"})", 201);
    fs::create_directories(root / "My Shots");
    fs::path saved = root / "My Shots" / "screenshot_3.png";
    std::ofstream(saved) << "png";

    testing::internal::CaptureStdout();
    commands::share_capture(app, {1, 2, 3}, saved, server.base());
    std::string out = testing::internal::GetCapturedStdout();
    const std::string url = commands::file_url(saved);
    // The whole output is compared, so any line about an upload would fail the test.
    EXPECT_EQ(out, "Upload is off in the settings; the screenshot stays on this computer\n"
                   "Copying URL to clipboard: "
                       + url + "\n");
    EXPECT_TRUE(server.recorded().empty());
    EXPECT_EQ(app->clipboard, url);
    EXPECT_TRUE(app->opened.empty());
    ASSERT_EQ(app->notifications.size(), 1u);
    EXPECT_EQ(app->notifications[0].summary, "Screenshot saved — file link copied");
    EXPECT_EQ(app->notifications[0].body, saved.string());
}

TEST_F(Exchange, ANotificationSaysWhatHappenedUnlessTheyAreOff)
{
    fs::create_directories(root);
    fs::path saved = root / "screenshot_4.png";
    std::ofstream(saved) << "png";
    struct Case {
        bool show;
        int status;
        std::string body;
        std::vector<shell::Notification> expected;
    };
    // A success offers the link for a click, while a failure leaves open_on_click empty and adds
    // the file's path to the reason. These failures are final and say "Upload failed"; busy or
    // absent servers get a different text because their uploads are sent again. The last two cases
    // show that the setting silences both outcomes.
    for (const Case& c : {
             Case {true,
                   201,
                   R"({"url": "https://share.example/a&b"})",
                   {{"Link copied", "https://share.example/a&b", "https://share.example/a&b"}}},
             Case {true,
                   500,
                   "{}",
                   {{"Upload failed — file link copied",
                     "The server failed to store the screenshot (500 Internal Server Error).\n" + saved.string(), ""}}},
             Case {true,
                   413,
                   "{}",
                   {{"Upload failed — file link copied",
                     "The screenshot is larger than the server accepts.\n" + saved.string(), ""}}},
             Case {true,
                   200,
                   "<html>",
                   {{"Upload failed — file link copied", "The server's answer could not be read.\n" + saved.string(),
                     ""}}},
             Case {false, 201, R"({"url": "https://share.example/x"})", {}},
             Case {false, 500, "{}", {}},
         }) {
        // Each case starts from default settings, in which uploads are on, and changes the
        // notifications alone.
        core::UserSettings settings;
        settings.show_toast = c.show;
        store_settings(settings);
        server.page("/upload", "application/json", c.body, c.status);
        app->notifications.clear();
        testing::internal::CaptureStdout();
        commands::share_capture(app, {1}, saved, server.base());
        testing::internal::GetCapturedStdout();
        // The loop below indexes both lists, so a difference in size must stop the test first.
        ASSERT_EQ(app->notifications.size(), c.expected.size()) << c.body;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(app->notifications[i].summary, c.expected[i].summary);
            EXPECT_EQ(app->notifications[i].body, c.expected[i].body);
            EXPECT_EQ(app->notifications[i].open_on_click, c.expected[i].open_on_click);
        }
    }
}

TEST_F(Exchange, AServerThatComesLaterIsConnectedInTheBackgroundAndBeforeAnUpload)
{
    auto link = std::make_shared<commands::BackendLink>(server.base());
    // Registering the link with the app lets share_capture find it; the calls below that give no
    // server address rely on this.
    app->manage(link);
    // Not up yet: every connect is answered by something that is not the service.
    ASSERT_FALSE(link->connect(app).ok());
    std::vector<long> pauses;
    testing::internal::CaptureStdout();
    link->retry_later(app);
    // Six doublings from 2 s reach 128 s, which is above the limit, so the seventh pause is the
    // first one of 120 s. Nine attempts show that it then stays there.
    for (int attempt = 0; attempt < 9; ++attempt) {
        link->retry_later(app); // one attempt pending at a time
        ASSERT_EQ(app->delayed.size(), 1u);
        pauses.push_back(static_cast<long>(app->delayed[0].first.count()));
        // Firing the timer only queues the attempt; run_tasks carries it out. Its failure asks for
        // the next timer, which the following round finds.
        app->fire_delayed();
        app->run_tasks(); // fails again and asks for the next one
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Connecting again failed: Failed to parse response: "), std::string::npos) << out;
    EXPECT_EQ(pauses, (std::vector<long> {2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000, 120000}))
        << "the pause doubles up to two minutes";
    EXPECT_FALSE(link->connected());

    // The service is up now: the next upload connects first and goes through.
    server.page("/api/connect", "application/json", R"({"token_id": "t"})");
    server.page("/upload", "application/json", R"({"url": "https://share.example/later"})", 201);
    // The failed attempts are in the record too, so the comparison starts behind them.
    const std::size_t before = server.recorded().size();
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, root / "x.png");
    testing::internal::GetCapturedStdout();
    auto requests = server.requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()),
              (std::vector<std::string> {"/api/connect", "/upload"}));
    EXPECT_TRUE(link->connected());
    EXPECT_EQ(app->clipboard, "https://share.example/later");

    // Connected: the attempt still pending does nothing, and none follows.
    const std::size_t connects = server.gets_of("/api/connect");
    // The ninth failure left a timer behind. It fires after the connection was made and must not
    // send another connect request.
    app->fire_delayed();
    app->run_tasks();
    link->retry_later(app);
    EXPECT_TRUE(app->delayed.empty());
    EXPECT_EQ(server.gets_of("/api/connect"), connects);
}

TEST_F(Exchange, AnUploadRefusedForNotHavingConnectedConnectsAndTriesOnceMore)
{
    auto link = std::make_shared<commands::BackendLink>(server.base());
    app->manage(link);
    server.page("/api/connect", "application/json", R"({"token_id": "t"})");
    // The link now counts itself as connected, so the first upload below goes out without a
    // connect before it.
    ASSERT_TRUE(link->connect(app).ok());
    const std::string refusal = R"({"error": "this client has not connected to the server; connect first"})";

    // The server forgot this client: one connect, one more try, the link.
    server.page_once("/upload", "application/json", refusal, 403);
    server.page("/upload", "application/json", R"({"url": "https://share.example/again"})", 201);
    std::size_t before = server.recorded().size();
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, root / "x.png");
    std::string out = testing::internal::GetCapturedStdout();
    auto requests = server.requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()),
              (std::vector<std::string> {"/upload", "/api/connect", "/upload"}));
    EXPECT_NE(out.find("The server refused the upload; connecting again\n"), std::string::npos) << out;
    EXPECT_EQ(app->clipboard, "https://share.example/again");

    // Refused again after connecting: no third try, the file address instead.
    server.page("/upload", "application/json", refusal, 403);
    before = server.recorded().size();
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, root / "x.png");
    out = testing::internal::GetCapturedStdout();
    requests = server.requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()),
              (std::vector<std::string> {"/upload", "/api/connect", "/upload"}));
    EXPECT_NE(out.find("Upload failed with status: 403 Forbidden"), std::string::npos) << out;
    EXPECT_EQ(app->clipboard.rfind("file://", 0), 0u);
}

// The uploads' key, as each request carried it.
std::vector<std::string> upload_keys(testsupport::MiniHttp& server)
{
    // The keys are in the order of arrival, and a repeated upload adds an entry of its own. The
    // size of the list is therefore also the number of attempts.
    std::vector<std::string> keys;
    for (const auto& request : server.recorded())
        if (request.path == "/upload")
            keys.push_back(request.header("Idempotency-Key"));
    return keys;
}

TEST_F(Exchange, ABusyServerIsAskedAgainWhenItSaysAndTheLinksFollowInOrder)
{
    fs::create_directories(root);
    const fs::path first = root / "screenshot_10.png";
    const fs::path second = root / "screenshot_11.png";
    // The bytes that were saved: an upload that waits reads them again.
    std::ofstream(first, std::ios::binary) << '\x01';
    std::ofstream(second, std::ios::binary) << '\x02';
    // The captures share this queue, which is what makes the second one wait for the first.
    app->manage(std::make_shared<commands::UploadQueue>());
    // Only the first upload is turned away, with a pause of 7 s that differs from the usual first
    // pause of 2 s. A delay of 7000 ms can therefore come from nowhere but the header.
    server.page_once("/upload", "application/json", R"({"error": "too many uploads"})", 429, "Retry-After: 7");
    server.page("/upload", "application/json", R"({"url": "https://share.example/ok"})", 201);

    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, first, server.base());
    std::string out = testing::internal::GetCapturedStdout();
    // The diagnostic line of a failure stays as it was; a pause follows.
    EXPECT_EQ(out.rfind("Image upload failed, fallback to file path. Error: Upload failed with status: 429 ", 0), 0u)
        << out;
    EXPECT_NE(out.find("The upload will be sent again in 7 s\n"), std::string::npos) << out;
    ASSERT_EQ(app->delayed.size(), 1u) << "a timer, not a sleeping thread";
    EXPECT_EQ(app->delayed[0].first.count(), 7000) << "Retry-After is honoured";
    EXPECT_EQ(app->clipboard, commands::file_url(first)) << "the file's address meanwhile";
    ASSERT_EQ(app->notifications.size(), 1u);
    EXPECT_EQ(app->notifications[0].summary, "Upload delayed — file link copied");
    EXPECT_EQ(app->notifications[0].body, "The server is busy; the link will follow.\n" + first.string());

    // A capture meanwhile waits behind it, and is told so at once.
    testing::internal::CaptureStdout();
    commands::share_capture(app, {2}, second, server.base());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(upload_keys(server).size(), 1u) << "nothing overtakes the upload that waits";
    ASSERT_EQ(app->notifications.size(), 2u);
    EXPECT_EQ(app->notifications[1].body, "The server is busy; the link will follow.\n" + second.string());

    app->opened.clear();
    testing::internal::CaptureStdout();
    // One timer serves the whole queue: when it fires, the first capture is sent again and the
    // second follows in the same run, which makes three requests in all.
    app->fire_delayed();
    app->run_tasks();
    testing::internal::GetCapturedStdout();
    auto requests = server.recorded();
    ASSERT_EQ(requests.size(), 3u);
    // In the order of the captures, the first under the key it was first sent with.
    EXPECT_NE(requests[1].body.find("\r\n\r\n\x01\r\n"), std::string::npos);
    // The single byte between the blank line and the next line break is the picture, and it tells
    // which capture a request carries.
    EXPECT_NE(requests[2].body.find("\r\n\r\n\x02\r\n"), std::string::npos);
    auto keys = upload_keys(server);
    // 36 is the length of a UUID in text form: 32 digits and 4 hyphens.
    EXPECT_EQ(keys[0].size(), 36u);
    // A repeat keeps its key so that a server can recognise an upload it has already stored; a
    // different capture needs a key of its own.
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    ASSERT_EQ(app->notifications.size(), 4u);
    EXPECT_EQ(app->notifications[2].summary, "Link copied");
    EXPECT_EQ(app->notifications[3].summary, "Link copied");
    EXPECT_EQ(app->clipboard, "https://share.example/ok");
    EXPECT_TRUE(app->opened.empty()) << "no browser opens minutes after the capture";
    EXPECT_TRUE(app->delayed.empty());
}

// Resident bytes of this process.
std::size_t resident_now()
{
    // The first two numbers in this file are the total and the resident size, both counted in
    // pages. If it cannot be read, both stay 0.
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(Exchange, CapturesWaitingBehindABusyServerHoldNoPictures)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
    fs::create_directories(root);
    app->manage(std::make_shared<commands::UploadQueue>());
    // The server stays busy and the timer is not fired, so everything after the first capture
    // keeps waiting.
    server.page("/upload", "application/json", R"({"error": "too many uploads"})", 429, "Retry-After: 60");
    const fs::path first = root / "screenshot_20.png";
    std::ofstream(first) << "png";
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, first, server.base());
    // Forty captures of 2 MiB each wait behind it: they are read from their
    // files when their turn comes, so none keeps its bytes meanwhile.
    const std::size_t before = resident_now();
    // The first measurement comes after one complete exchange, so memory taken once for the client
    // or the queue is not charged to the waiting captures.
    for (int i = 0; i < 40; ++i) {
        const fs::path saved = root / ("screenshot_" + std::to_string(21 + i) + ".png");
        std::ofstream(saved) << "png";
        // Filling the vector touches its pages, so any picture that was kept would count as
        // resident.
        commands::share_capture(app, std::vector<std::uint8_t>(std::size_t(2) << 20, std::uint8_t(i)), saved,
                                server.base());
    }
    const std::size_t after = resident_now();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(upload_keys(server).size(), 1u) << "they wait";
    // The sizes are unsigned, and a drop in memory would wrap round to a huge number, so it counts
    // as 0. The limit of 16 MiB is a fifth of the 80 MiB passed in, which leaves room for the
    // allocator's own needs.
    EXPECT_LT(after > before ? after - before : 0, std::size_t(16) << 20)
        << (after - before) / (1024 * 1024) << " MiB stayed resident for 80 MiB of waiting pictures";
}

TEST_F(Exchange, AServerThatStaysAwayIsAskedABoundedNumberOfTimesThenGivenUp)
{
    fs::create_directories(root);
    const fs::path saved = root / "screenshot_12.png";
    std::ofstream(saved) << "png";
    server.page("/upload", "application/json", R"({"error": "down for maintenance"})", 503);
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, saved, server.base());
    std::vector<long> pauses;
    // The loop ends when a failure asks for no further timer, so it relies on the number of
    // attempts being limited.
    while (!app->delayed.empty()) {
        pauses.push_back(static_cast<long>(app->delayed[0].first.count()));
        app->fire_delayed();
        app->run_tasks();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pauses, (std::vector<long> {2000, 4000, 8000, 16000, 32000, 64000, 120000}));
    // The first upload and one more after each of the seven pauses make eight.
    EXPECT_EQ(upload_keys(server).size(), 8u);
    EXPECT_NE(out.find("was given up. Error: Upload failed with status: 503 Service Unavailable"), std::string::npos)
        << out;
    // The user hears of the delay once and of the end once; the repeats in between stay silent.
    ASSERT_EQ(app->notifications.size(), 2u);
    EXPECT_EQ(app->notifications[0].body,
              "The server is not available right now; the link will follow.\n" + saved.string());
    EXPECT_EQ(app->notifications[1].summary, "Upload failed");
    EXPECT_EQ(app->notifications[1].body, "The server is not available right now. The screenshot stays on this "
                                          "computer; Recent Captures can send it again.\n"
                                              + saved.string());
}

TEST_F(Exchange, AServerThatCannotBeReachedIsToldInWordsAndTheDetailIsLogged)
{
    fs::create_directories(root);
    const fs::path saved = root / "screenshot_13.png";
    std::ofstream(saved) << "png";
    testing::internal::CaptureStdout();
    commands::share_capture(app, {1}, saved, "http://127.0.0.1:1");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Image upload failed, fallback to file path. Error: Upload error: error sending request", 0),
              0u)
        << out;
    ASSERT_EQ(app->notifications.size(), 1u);
    EXPECT_EQ(app->notifications[0].body, "The server could not be reached; the link will follow.\n" + saved.string());
    // A server that cannot be reached is treated like a busy one: the upload waits for a timer
    // instead of being dropped.
    EXPECT_EQ(app->delayed.size(), 1u);
}

TEST(RetryAfter, DelaySecondsOnly)
{
    struct Case {
        const char* value;
        std::optional<std::int64_t> seconds;
    };
    // Spaces and tabs around the digits are ignored. A large value is cut to 86400 seconds, one
    // day, but one that does not fit into 64 bits is refused and not cut. A date, a sign, an
    // exponent or an empty value gives no delay at all.
    for (const Case& c :
         {Case {"120", 120}, Case {" 5\t", 5}, Case {"0", 0}, Case {"99999999", 86400},
          Case {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, Case {"-1", std::nullopt}, Case {"1e3", std::nullopt},
          Case {"", std::nullopt}, Case {"9999999999999999999", std::nullopt}})
        EXPECT_EQ(api::parse_retry_after(c.value), c.seconds) << c.value;
}

} // namespace
