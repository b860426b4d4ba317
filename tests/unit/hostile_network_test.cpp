// What a hostile backend can answer, and a hostile link can be: answers
// without end, compressed into gigabytes, trickled byte by byte or with
// endless headers; links that are not web addresses or that run for tens of
// thousands of bytes. Each once crashed the program, filled its memory, or
// reached the clipboard and the history.

#include "../support/fake_app.hpp"
#include "../support/mini_http.hpp"
#include "../support/scratch_home.hpp"
#include "api/uploader.hpp"
#include "app_config.hpp"
#include "commands/connection.hpp"
#include "commands/screenshot.hpp"
#include "shell/http.hpp"
#include "shell/open_scope.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>

using namespace lumivora;
namespace fs = std::filesystem;
using testsupport::MiniHttp;

namespace {

// Feeds oversized, slow and malformed input to the link matcher, the upload-answer parser and the
// HTTP client, and checks that it is refused within bounds. The plain tests call the matcher and
// the parser directly, with std::regex as the judge on short targets. The HostileBackend tests go
// through a local MiniHttp server: a test registers a reply, runs the client code against
// server.base(), then inspects the error. Upload tests end in expect_fallback, which reads what
// the fixture's FakeApp gathered, so a test that shares repeatedly clears the clipboard and
// notifications before each run.
const std::string app_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

TEST(OpenScopeMatcher, AgreesWithTheStandardLibraryOnShortTargets)
{
    // std::regex is the reference where it is safe: short targets.
    const char* patterns[] = {
        R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
        R"(^https://[a-z0-9.-]+/s/\w+$)",
        R"(ab*c|x?y+)",
        R"(^(?:a|b)*$)",
        R"([^\s/]+\.png$)",
        R"(\d\D\w\W\s\S)",
        R"(^$)",
        R"(a.c)",
        R"(^[-a]+$)",
        R"(^[a-]+$)",
        R"(^[\w.]+@[\w.]+$)",
        R"(x*?y)",
        R"((a*)*b)",
    };
    const char* targets[] = {"",
                             "a",
                             "abc",
                             "ac",
                             "abbbc",
                             "xyy",
                             "y",
                             "ab",
                             "ba",
                             "https://share.example/s/abc_1",
                             "https://share.example/s/abc?x",
                             "http://ab",
                             "mailto:me@example.com",
                             "tel:1",
                             "file:///etc/passwd",
                             "picture.png",
                             "a b/picture.png",
                             "1a_ \t",
                             "9-z-\nQ",
                             "a\nc",
                             "a-a-",
                             "me@example.org",
                             "xxxy",
                             "aaab"};
    for (const char* pattern : patterns) {
        std::regex reference(pattern, std::regex::ECMAScript);
        for (const char* target : targets) {
            EXPECT_EQ(shell::open_scope_allows(pattern, target), std::regex_search(target, reference))
                << "pattern " << pattern << ", target \"" << target << "\"";
        }
    }
}

TEST(OpenScopeMatcher, AgreesWithTheStandardLibraryOnRandomPatterns)
{
    // Patterns made of the pieces the matcher handles, against short
    // targets of the bytes they test; the same seed every run.
    std::mt19937 random(42);
    const char* atoms[] = {"a", "b",    "\\w", "\\d", ".",   "[ab]",  "[^a]", "(a|b)", "(?:ab|a)", "^",
                           "$", "(a*)", "b+",  "a?",  "\\s", "[a-c]", "\\.",  ":",     "/",        "[\\w.]"};
    // The zero entry stands for no quantifier: it is false in the condition below, so the atom
    // stays bare.
    const char quantifiers[] = {0, '*', '+', '?'};
    const char bytes[] = "ab1 .:/\n_c";
    int compared = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string pattern;
        for (int k = 0, n = 1 + int(random() % 5); k < n; ++k) {
            std::string atom = atoms[random() % std::size(atoms)];
            pattern += atom;
            // A quantifier on an anchor or on a quantified atom ("a?*") is
            // an error in RE2's syntax that std::regex lets through.
            if (char q = quantifiers[random() % 4];
                q && atom != "^" && atom != "$" && atom.back() != '+' && atom.back() != '?')
                pattern += q;
            // The bar may also come last or twice in a row, which leaves an empty alternative that
            // matches the empty string.
            if (random() % 7 == 0)
                pattern += '|';
        }
        std::regex reference;
        try {
            reference = std::regex(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            // Patterns the reference rejects have no expected answer, so they are skipped without
            // being counted; the total checked after the loop keeps this from hollowing out the
            // test.
            continue;
        }
        for (int t = 0; t < 5; ++t) {
            std::string target;
            // Targets have 0 to 6 bytes, so the empty one occurs too. The size less one keeps the
            // array's terminating zero out of the choice.
            for (int k = 0, n = int(random() % 7); k < n; ++k)
                target += bytes[random() % (sizeof bytes - 1)];
            ASSERT_EQ(shell::open_scope_allows(pattern, target), std::regex_search(target, reference))
                << "pattern " << pattern << ", target \"" << target << "\"";
            ++compared;
        }
    }
    // At most 4000 patterns times 5 targets, 20000 comparisons, are possible. Passing 15000 means
    // that at least 3001 patterns compiled and were compared.
    EXPECT_GT(compared, 15000);
}

TEST(OpenScopeMatcher, APatternThatDoesNotCompileOpensNothing)
{
    // Backreferences and lookahead are valid for std::regex but count as uncompilable here, next
    // to plain syntax errors such as an open group or a reversed range. Refusal is the required
    // outcome: a scope that cannot be understood must not let a link through.
    for (const char* pattern : {"((", R"((a)\1)", "(?=a)", "(?<!a)b", "*a", "a)", "[a", "[z-a]", "a{2,1}"}) {
        EXPECT_FALSE(shell::open_scope_allows(pattern, "https://example.com/a")) << pattern;
    }
}

TEST(OpenScopeMatcher, LongTargetsAreRefusedWithAReasonAndNothingRecursesOnThem)
{
    // A link of 50,000 characters ran std::regex_search off the stack.
    std::string link = "https://share.example/" + std::string(50000, 'a');
    // The prefix is 22 bytes, so the link has 50022, the number the message must name. The scope
    // pattern itself would match this link; length alone refuses it.
    auto refused = shell::open_scope_check(app_scope, link);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the target is 50022 bytes long; targets longer than 2048 bytes are not opened");

    // Taking off the 22 bytes of the prefix puts this link exactly on the limit, which is still
    // allowed; one more byte is refused.
    std::string longest = "https://share.example/" + std::string(shell::max_open_target_bytes - 22, 'a');
    EXPECT_TRUE(shell::open_scope_allows(app_scope, longest));
    EXPECT_FALSE(shell::open_scope_allows(app_scope, longest + "a"));

    // Patterns that make a backtracking matcher take exponential time stay
    // linear here: this runs in well under a second.
    auto started = std::chrono::steady_clock::now();
    // With the "!" added the target has 2001 bytes, below the length limit, so the matcher really
    // has to run. The "!" spoils the match at the very end, which is what drives a backtracking
    // matcher through every way of splitting the run of a's.
    std::string as(2000, 'a');
    EXPECT_FALSE(shell::open_scope_allows("^(a+)+$", as + "!"));
    EXPECT_FALSE(shell::open_scope_allows("^(a|aa)*$", as + "!"));
    EXPECT_TRUE(shell::open_scope_allows("^(a|aa)*$", as));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(UploadAnswer, OnlyWebLinksOfASaneLengthAreTaken)
{
    struct Case {
        std::string url;
        const char* refusal; // nullptr: taken as it is
    };
    const std::string long_link = "https://share.example/" + std::string(3000, 'a');
    // The third link is exactly 2048 bytes long and passes. The refused ones show that the scheme
    // must be lower case and come first, that a host must follow it, and that a space, a newline
    // or a non-ASCII byte anywhere spoils the link.
    const Case cases[] = {
        {"https://share.example/s/abc", nullptr},
        {"http://127.0.0.1:47800/s/abc", nullptr},
        {"https://share.example/" + std::string(2048 - 22, 'a'), nullptr},
        {"javascript:alert(document.cookie)", "The link in the response is not a web address"},
        {"file:///etc/passwd", "The link in the response is not a web address"},
        {"data:text/html,<script>alert(1)</script>", "The link in the response is not a web address"},
        {"ftp://files.example/x", "The link in the response is not a web address"},
        {"HTTPS://share.example/x", "The link in the response is not a web address"},
        {" https://share.example/x", "The link in the response is not a web address"},
        {"https://", "The link in the response is not a web address"},
        {"https:///etc/passwd", "The link in the response is not a web address"},
        {"https://share.example/x\nfile:///etc/passwd", "The link in the response is not a web address"},
        {"https://share.example/a b", "The link in the response is not a web address"},
        {"https://share.example/\xc3\xa9", "The link in the response is not a web address"},
        {long_link, "The link in the response is longer than 2048 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The same link goes into three fields, so one body tests both the main link and the side
        // links. The accented letter is given as valid UTF-8 because dump() throws on broken
        // sequences.
        std::string body = nlohmann::json {{"url", c.url}, {"image_url", c.url}, {"delete_url", c.url}}.dump();
        auto link = api::parse_upload_answer(body);
        if (!c.refusal) {
            ASSERT_TRUE(link.ok()) << link.error();
            EXPECT_EQ(*link, c.url);
            EXPECT_EQ(api::upload_answer_link(body, "delete_url"), c.url);
        } else {
            ASSERT_FALSE(link.ok());
            EXPECT_EQ(link.error(), c.refusal);
            // A bad side link gives an empty string and not an error, unlike the main link, whose
            // refusal carries a reason.
            EXPECT_EQ(api::upload_answer_link(body, "image_url"), "");
            EXPECT_EQ(api::upload_answer_link(body, "delete_url"), "");
        }
    }
}

// GoogleTest builds a new fixture object for each test, so the server, scratch directory and
// recorded app state do not carry over between tests. Within one test they do.
struct HostileBackend : ::testing::Test {
    testsupport::ScratchHome home {"hostile-net-home"};
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    // Must stay declared after home: members are initialised in declaration order, and this one
    // reads home.path().
    fs::path root = home.path() / "work";
    fs::path saved;
    std::string saved_url;
    MiniHttp server;

    void SetUp() override
    {
        ASSERT_TRUE(server.listening());
        app->data_dir = root / "data" / "com.lumivora.app";
        fs::create_directories(root / "shots");
        saved = root / "shots" / "screenshot_9.png";
        // The temporary stream closes at the end of this statement. The file has to exist before
        // the next line, since fs::canonical throws on a missing path.
        std::ofstream(saved) << "png";
        saved_url = "file://" + fs::canonical(saved).string();
    }

    // Runs the upload's follow-up; its standard output.
    std::string share()
    {
        testing::internal::CaptureStdout();
        commands::share_capture(app, {1, 2, 3}, saved, server.base());
        return testing::internal::GetCapturedStdout();
    }

    // The user has the file's address and was told why in words, the
    // reason itself left to the log; nothing waits to be sent again, since
    // a hostile answer does not pass by itself.
    void expect_fallback(const std::string& out, const std::string& reason)
    {
        // rfind with position 0 tests for a prefix, so further output may follow the reason.
        EXPECT_EQ(out.rfind("Image upload failed, fallback to file path. Error: " + reason, 0), 0u) << out;
        EXPECT_EQ(app->clipboard, saved_url);
        EXPECT_TRUE(app->opened.empty());
        // Fatal on purpose: the lines below index the first entry, which must not be read when the
        // list is empty.
        ASSERT_EQ(app->notifications.size(), 1u);
        EXPECT_EQ(app->notifications[0].summary, "Upload failed — file link copied");
        EXPECT_EQ(app->notifications[0].body, "The server's answer could not be read.\n" + saved.string());
        EXPECT_TRUE(app->delayed.empty());
    }
};

// `total` bytes of the filler in pieces, with no length announced.
MiniHttp::BodyWriter filler(std::uint64_t total, char byte = 'x')
{
    // The count is shared, so copies of the returned lambda draw on one total instead of each
    // starting afresh.
    auto left = std::make_shared<std::uint64_t>(total);
    return [left, byte](std::string& chunk) {
        std::uint64_t piece = std::min<std::uint64_t>(*left, 64 * 1024);
        chunk.assign(piece, byte);
        *left -= piece;
        // True asks for another call, false ends the body with this piece. 256 MiB therefore takes
        // 4096 calls of 64 KiB.
        return *left > 0;
    };
}

// A gzip stream of `size` zero bytes, made with zlib.
std::string gzip_of_zeros(std::size_t size)
{
    z_stream z {};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own format. The zeroed z_stream above selects zlib's default allocators.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        // The last piece must be passed with Z_FINISH, or the stream would lack its end and
        // trailer. A size of 0 still makes one pass and gives a valid empty stream.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(piece);
        // A completely filled buffer may mean that more output is pending, so deflate is called
        // again until it leaves room. Only then is the input used up and next_in free to be reset.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A brotli stream of `size` zero bytes.
std::string brotli_of_zeros(std::size_t size)
{
    std::string zeros(size, '\0');
    std::string out(BrotliEncoderMaxCompressedSize(size), '\0');
    // Goes in as the capacity of the buffer and comes back as the bytes written, to which the
    // string is then cut.
    std::size_t length = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, size,
                                      reinterpret_cast<const std::uint8_t*>(zeros.data()), &length,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(length);
    return out;
}

TEST_F(HostileBackend, ACompressedUploadAnswerIsReadOnlyUpToItsCeiling)
{
    // A few hundred kilobytes of gzip hold hundreds of megabytes of zeros:
    // the app decoded them all. The ceiling counts decoded bytes, so a
    // compressed answer that itself fits under it is cut off as well.
    struct Case {
        const char* encoding;
        std::size_t decoded;
        bool length_given;
    };
    // The 32 MiB gzip case fits under the ceiling while compressed. The 256 MiB one cannot:
    // deflate shrinks by about 1032 to 1 at best, which leaves some 260 KB, and it is sent without
    // a length.
    for (const Case& c : {Case {"gzip", std::size_t(32) << 20, true}, Case {"gzip", std::size_t(256) << 20, false},
                          Case {"br", std::size_t(64) << 20, true}}) {
        SCOPED_TRACE(std::string(c.encoding) + " of " + std::to_string(c.decoded));
        auto bomb = std::make_shared<const std::string>(c.encoding == std::string("br") ? brotli_of_zeros(c.decoded)
                                                                                        : gzip_of_zeros(c.decoded));
        if (c.length_given) {
            // Makes sure the announced length is no ground for refusal, so that only the count of
            // decoded bytes can produce the expected error.
            ASSERT_LT(bomb->size(), shell::max_answer_bytes);
        }
        server.stream("/upload",
                      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Encoding: "
                          + std::string(c.encoding) + "\r\n"
                          + (c.length_given ? "Content-Length: " + std::to_string(bomb->size()) + "\r\n" : "")
                          + "Connection: close\r\n\r\n",
                      [bomb](std::string& chunk) {
                          chunk = *bomb;
                          return false;
                      });
        // The previous round left a notification and the same file address. Without clearing, the
        // count of one would fail and a stale clipboard could pass for a new copy.
        app->notifications.clear();
        app->clipboard.clear();
        expect_fallback(share(), "Upload error: the answer from " + server.base()
                                     + "/upload is larger than the 65536 bytes this exchange accepts");
    }
}

TEST_F(HostileBackend, AnEndlessUploadAnswerIsCutOff)
{
    // Spaces are legal whitespace before a JSON value, so the content gives no early reason to
    // reject the answer; only its size does.
    server.stream("/upload", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
                  filler(std::uint64_t(256) << 20, ' '));
    expect_fallback(share(), "Upload error: the answer from " + server.base()
                                 + "/upload is larger than the 65536 bytes this exchange accepts");
    // The ceiling, plus what the sockets held when the app hung up.
    EXPECT_LT(server.streamed_bytes(), std::uint64_t(24) << 20);
}

TEST_F(HostileBackend, AnEndlessConnectAnswerIsCutOff)
{
    server.stream("/api/connect", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
                  filler(std::uint64_t(256) << 20, ' '));
    testing::internal::CaptureStdout();
    auto token = commands::connect_to_backend("not-a-uuid", server.base());
    // The text is not needed, but the call must be made to end the capture and restore standard
    // output.
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), "Failed to connect to backend: the answer from " + server.base()
                                 + "/api/connect is larger than the 65536 bytes this exchange accepts");
    // Of the 256 MiB on offer less than 24 MiB may leave the server, which shows that the transfer
    // was broken off and not read in full before being refused.
    EXPECT_LT(server.streamed_bytes(), std::uint64_t(24) << 20);
}

TEST_F(HostileBackend, EndlessHeadersAreCutOff)
{
    // Header lines that never end in the blank line: the headers are kept
    // (and the connect exchange prints them).
    server.stream("/api/connect", "HTTP/1.1 200 OK\r\n", [left = 40000](std::string& chunk) mutable {
        // Each line is 1012 bytes, so the 65th passes the 65536-byte limit; all 40000 would come
        // to about 40 MB.
        chunk = "X-Filler: " + std::string(1000, 'h') + "\r\n";
        return --left > 0;
    });
    testing::internal::CaptureStdout();
    auto token = commands::connect_to_backend("not-a-uuid", server.base());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), "Failed to connect to backend: the answer from " + server.base()
                                 + "/api/connect has more than 65536 bytes of headers");
    // The refused headers must not reach the output either: 64 of these lines alone would be over
    // 64000 bytes.
    EXPECT_LT(out.size(), 4096u);
}

TEST_F(HostileBackend, AnAnswerTrickledSlowerThanTheStallLimitEndsAtTheDeadline)
{
    // A byte every 100 ms never trips the stall limit; only a deadline on
    // the whole exchange ends it.
    server.stream("/slow", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
                  [left = 600](std::string& chunk) mutable {
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      chunk = " ";
                      return --left > 0;
                  });
    auto started = std::chrono::steady_clock::now();
    // The size ceiling stays at its usual value and cannot be what ends this: the body is only 600
    // bytes. The 2 is the deadline, while the full trickle would last about 60 seconds.
    auto answer = shell::http_get(server.base() + "/slow", {}, {}, shell::HttpLimits {shell::max_answer_bytes, 2});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HostileBackend, LinksThatAreNotWebAddressesAreTheUploadsFailure)
{
    for (const char* url : {"javascript:alert(document.cookie)", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        server.page("/upload", "application/json", nlohmann::json {{"url", url}}.dump(), 201);
        app->notifications.clear();
        app->clipboard.clear();
        // Here the exchange itself succeeds with a 201, so the reason comes without the "Upload
        // error:" prefix that the size failures carry.
        expect_fallback(share(), "The link in the response is not a web address");
    }
}

TEST_F(HostileBackend, AFiftyThousandCharacterLinkIsRefusedAndTheFileAddressCopied)
{
    // The JSON around this 50022-byte link brings the body to 50032 bytes, still under the
    // 65536-byte ceiling, so the link's own length limit has to refuse it.
    std::string link = "https://share.example/" + std::string(50000, 'a');
    server.page("/upload", "application/json", nlohmann::json {{"url", link}}.dump(), 201);
    expect_fallback(share(), "The link in the response is longer than 2048 bytes");
}

} // namespace
