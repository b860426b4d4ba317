// Input that a hostile page, server or file can hand the program: each case
// here once crashed it, leaked into the wire, or lost the user's data.

#include "../support/mini_http.hpp"
#include "command_registry.hpp"
#include "commands/connection.hpp"
#include "core/client_id.hpp"
#include "core/settings.hpp"
#include "core/updater.hpp"
#include "core/utf8.hpp"
#include "../support/fake_app.hpp"
#include "shell/bridge_message.hpp"
#include "shell/http.hpp"
#include "ui/welcome_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace lumivora;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The bridge tests pass this as the expected token and also splice it unescaped into raw JSON
// text, so it must hold no quote, backslash or control character.
const std::string token = "0123456789abcdef";

// Rows differ in where decoding stops. Those with a missing or wrong token, broken text, or excess
// size or depth get the general refusal, while those with the right token and one member of the
// wrong type get an error naming that member.
TEST(BridgeMessage, MalformedMessagesAreRefusedNotThrown)
{
    struct Case {
        const char* what;
        std::string text;
        const char* refusal; // prefix of the refusal text
    };
    const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
    // The token is right and the brackets balance, so only the nesting can cause the refusal: 65
    // arrays inside the outer object make 66 levels.
    const std::string deep_args = R"({"token":")" + token + R"(","kind":"invoke","command":"c","args":)"
                                  + std::string(65, '[') + std::string(65, ']') + "}";
    // The `args` string alone is as long as the limit, so the members around it push the whole
    // message over. The text is otherwise valid JSON with the right token.
    const std::string huge = R"({"token":")" + token + R"(","kind":"invoke","command":"c","args":")"
                             + std::string(shell::max_bridge_message_bytes, 'x') + "\"}";
    // The last row leaves out `kind` and still expects the complaint to be about `operation`, so a
    // message without a kind must get as far as having its operation checked.
    const Case cases[] = {
        {"token is a number", R"({"token":5})", shell::bridge_refusal},
        {"token is an object", R"({"token":{"a":1},"kind":"invoke"})", shell::bridge_refusal},
        {"token is null", R"({"token":null})", shell::bridge_refusal},
        {"no token", R"({"kind":"invoke","command":"c"})", shell::bridge_refusal},
        {"wrong token", R"({"token":"guessed","kind":"invoke","command":"c"})", shell::bridge_refusal},
        {"array", "[1,2,3]", shell::bridge_refusal},
        {"number", "5", shell::bridge_refusal},
        {"string", R"("hello")", shell::bridge_refusal},
        {"not JSON", "{token:", shell::bridge_refusal},
        {"empty", "", shell::bridge_refusal},
        {"deeply nested", deep_array, shell::bridge_refusal},
        {"deeply nested arguments", deep_args, shell::bridge_refusal},
        {"larger than any page sends", huge, shell::bridge_refusal},
        {"kind is a number", R"({"token":")" + token + R"(","kind":1})", "malformed request: `kind`"},
        {"command is a number", R"({"token":")" + token + R"(","kind":"invoke","command":5})",
         "malformed request: `command`"},
        {"command is an array", R"({"token":")" + token + R"(","kind":"invoke","command":["a"]})",
         "malformed request: `command`"},
        {"module is a boolean", R"({"token":")" + token + R"(","kind":"api","module":true})",
         "malformed request: `module`"},
        {"operation is an object", R"({"token":")" + token + R"(","module":"window","operation":{}})",
         "malformed request: `operation`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the assertion so that the decoded value can be inspected after it, and
        // started as a failure because there is no result yet.
        shell::Result<shell::BridgeMessage> decoded = shell::fail("not run");
        ASSERT_NO_THROW(decoded = shell::decode_bridge_message(c.text, token));
        ASSERT_FALSE(decoded.ok());
        // `rfind` with position 0 can match only at the start, so this is a starts-with test: it
        // gives 0 for a matching prefix and `npos` otherwise.
        EXPECT_EQ(decoded.error().rfind(c.refusal, 0), 0u) << decoded.error();
    }
}

// The counterpart of the refusals: strict decoding must not lose nested arguments, the target or
// the defaults.
TEST(BridgeMessage, WellFormedMessagesKeepTheirMeaning)
{
    auto invoke = shell::decode_bridge_message(
        R"({"token":")" + token + R"(","kind":"invoke","command":"echo","args":{"a":[1,{"b":2}]}})", token);
    ASSERT_TRUE(invoke.ok()) << invoke.error();
    EXPECT_EQ(invoke->kind, shell::BridgeMessage::Kind::Invoke);
    EXPECT_EQ(invoke->command, "echo");
    EXPECT_EQ(invoke->args, json::parse(R"({"a":[1,{"b":2}]})"));

    auto no_args = shell::decode_bridge_message(R"({"token":")" + token + R"(","kind":"invoke","command":"x"})", token);
    ASSERT_TRUE(no_args.ok());
    // An invoke without `args` gets an empty object, whereas the page operation further down falls
    // back to an empty array. The two defaults are not interchangeable.
    EXPECT_EQ(no_args->args, json::object());

    auto operation = shell::decode_bridge_message(
        R"({"token":")" + token + R"(","kind":"api","module":"window","operation":"title","args":[1],"target":"w"})",
        token);
    ASSERT_TRUE(operation.ok()) << operation.error();
    EXPECT_EQ(operation->kind, shell::BridgeMessage::Kind::PageOperation);
    EXPECT_EQ(operation->module, "window");
    EXPECT_EQ(operation->operation, "title");
    EXPECT_EQ(operation->args, json::array({1}));
    EXPECT_EQ(operation->target, std::optional<std::string>("w"));

    // A target that is not a label means the calling window; arguments that
    // are not a list mean none.
    auto defaults = shell::decode_bridge_message(
        R"({"token":")" + token + R"(","module":"app","operation":"getVersion","args":{"x":1},"target":null})", token);
    // This message also has no `kind`, which must not stop it from being decoded.
    ASSERT_TRUE(defaults.ok()) << defaults.error();
    EXPECT_EQ(defaults->args, json::array());
    EXPECT_FALSE(defaults->target.has_value());

    // Brackets inside strings are text, not nesting.
    std::string brackets(1000, '[');
    // The escaped quote near the end does not close the string, so the bracket after it is text
    // too. A scanner that ignored the backslash would leave the string early and count that
    // bracket.
    auto in_string = shell::decode_bridge_message(
        R"({"token":")" + token + R"(","kind":"invoke","command":"c","args":{"t":")" + brackets + R"(\"["}})", token);
    ASSERT_TRUE(in_string.ok()) << in_string.error();
    // Only the outer brace counts, giving depth 1. The three square brackets and the two braces
    // after the escaped quote all lie inside the string.
    EXPECT_EQ(shell::json_nesting_depth(R"({"a":"[[[\"{{"})", 64), 1);
}

TEST(Utf8, StrictValidation)
{
    struct Case {
        // Built from a literal, which ends at its first zero byte. No row contains one: even the
        // overlong forms of NUL are made of nonzero bytes.
        std::string text;
        bool valid;
    };
    // Rows sit on both sides of each boundary. For example, E0 9F BF carries the payload bits
    // 0x7FF, which fit in two bytes, so the three-byte form is overlong. In E2 28 A1 the second
    // byte is not a continuation byte, although the length is right.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC2\xA0", true},         // U+00A0
        {"\xE2\x80\x83", true},     // U+2003
        {"\xED\x9F\xBF", true},     // U+D7FF, last before the surrogates
        {"\xEE\x80\x80", true},     // U+E000, first after them
        {"\xF0\x90\x80\x80", true}, // U+10000
        {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF
        {"\xED\xA0\x80", false},    // U+D800, a surrogate half
        {"\xED\xBF\xBF", false},    // U+DFFF
        {"\xE0\x80\x80", false},    // overlong NUL
        {"\xE0\x9F\xBF", false},    // overlong U+07FF
        {"\xC0\x80", false},        // overlong NUL in two bytes
        {"\xC1\xBF", false},
        {"\xF0\x8F\xBF\xBF", false}, // overlong U+FFFF
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},     // continuation without a lead
        {"\xE2\x80", false}, // cut short
        {"a\xC3", false},
        {"\xE2\x28\xA1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// Gives each test an empty data folder and a fake app pointing at it, so that identifier files are
// real files on disk.
struct IdentifierFile : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    // The process id keeps test processes running at the same time out of each other's folders.
    fs::path root = fs::temp_directory_path() / ("lumivora-hostile-" + std::to_string(::getpid()));
    fs::path file;

    void SetUp() override
    {
        // Clears what an interrupted run with the same process id may have left behind, since its
        // `TearDown` would not have run.
        fs::remove_all(root);
        app->data_dir = root / "data";
        file = app->data_dir / "client_uuid.txt";
        fs::create_directories(app->data_dir);
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(IdentifierFile, InvalidUtf8AndUnreadableFilesAreReadFailures)
{
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The bad bytes stand after the identifier or before it, so finding a well-formed identifier
    // somewhere in the file must not be enough to accept it.
    for (const std::string& content : {id + "\xED\xA0\x80", "\xE0\x80\x80" + id, id + "\xC0\x80"}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back. Truncation drops the previous round's content.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        auto result = core::get_or_create_client_id(app);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind("Failed to read UUID file", 0), 0u) << result.error();
    }

    // A folder cannot hold an identifier: it is set aside and a new one
    // stored (StartFiles covers the other names that are no file).
    fs::remove(file);
    // The name must be free first, which is why the file from the loop is removed before the
    // folder is made.
    fs::create_directory(file);
    shell::Result<core::Uuid> result = shell::fail("not run");
    testing::internal::CaptureStdout();
    ASSERT_NO_THROW(result = core::get_or_create_client_id(app));
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok()) << result.error();
    // The path held a folder before the call, so a regular file here shows that the folder was
    // moved out of the way and the new identifier written under the same name.
    EXPECT_TRUE(fs::is_regular_file(file));
}

// Members the program does not use may hold out-of-range numbers or repeat, but `token_id` and
// `error` must be strings and appear at most once.
TEST(ConnectResponse, NumbersBeyondADoubleAndUnusedDuplicates)
{
    struct Case {
        const char* body;
        bool ok;
        std::optional<std::string> token, error;
    };
    // A double ends near 1.8e308, so 1e400 and 1e999 overflow it. That is tolerated in unused
    // members at any depth, with either sign or exponent style, but not as `token_id`, which must
    // be a string. The quoted 1e400 must stay untouched as text, and `1e` is no JSON number at
    // all. A repeated `error` fails even with equal values.
    const Case cases[] = {
        {R"({"error":"e","n":1e999})", true, std::nullopt, "e"},
        {R"({"token_id":"t","server_load":1e400})", true, "t", std::nullopt},
        {R"({"token_id":"t","load":-1e400,"list":[1e500,{"x":2E+999}]})", true, "t", std::nullopt},
        {R"({"token_id":"t","huge":123456789012345678901234567890123456789012345678901234567890})", true, "t",
         std::nullopt},
        {R"({"token_id":"t","s":"1e400 \" 1e999"})", true, "t", std::nullopt},
        {R"({"token_id":1e400})", false, {}, {}},
        {R"({"token_id":"t","extra":1,"extra":2})", true, "t", std::nullopt},
        {R"({"token_id":"t","nested":{"a":1,"a":2}})", true, "t", std::nullopt},
        {R"({"token_id":"a","token_id":"b"})", false, {}, {}},
        {R"({"error":"a","error":"a"})", false, {}, {}},
        {R"({"token_id":"t","x":1e})", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        shell::Result<commands::ConnectResponse> parsed = shell::fail("not run");
        ASSERT_NO_THROW(parsed = commands::parse_connect_response(c.body));
        ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : parsed.error());
        // The token and error columns mean something only for accepted bodies; the failing rows
        // leave them empty and are checked by the message prefix instead.
        if (c.ok) {
            EXPECT_EQ(parsed->token_id, c.token);
            // `parsed->error` is the member sent by the server, while `parsed.error()` is the
            // reason decoding failed. A body with an `error` member still parses successfully.
            EXPECT_EQ(parsed->error, c.error);
        } else {
            EXPECT_EQ(parsed.error().rfind("error decoding response body: ", 0), 0u) << parsed.error();
        }
    }
}

TEST(ConnectExchange, HeaderTextThatWouldChangeOnTheWireIsRefusedBeforeSending)
{
    testsupport::MiniHttp server;
    // The page would answer with a token, so an identifier that slipped through would give a
    // successful result and fail the test.
    server.page("/api/connect", "application/json", R"({"token_id":"t"})");
    // Line breaks could end the header and begin another, and NUL and DEL are not allowed in a
    // header value. Leading and trailing blanks count as well, because HTTP receivers strip them
    // and the server would see a different identifier. The explicit length 3 keeps the NUL and the
    // `b` after it.
    for (const std::string& uuid :
         {std::string("abc\r\nX-Injected: yes"), std::string("abc\nX-Injected: yes"), std::string("abc\rdef"),
          std::string("a\0b", 3), std::string("tab\x7F"), std::string(" leading"), std::string("trailing\t")}) {
        SCOPED_TRACE(testing::PrintToString(uuid));
        testing::internal::CaptureStdout();
        auto result = commands::connect_to_backend(uuid, server.base());
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind("Invalid client identifier for the `AUTH_UUID` header: ", 0), 0u)
            << result.error();
        // The refusal is handed back as a result only; nothing may be printed on the way.
        EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(server.recorded().empty()) << "a refused identifier must not reach the wire";

    // The page command refuses it the same way.
    auto app = std::make_shared<fakes::FakeApp>();
    auto answer = std::make_shared<fakes::Answer>();
    // Goes through the command table as a page call would, with the reply recorded in `answer`.
    dispatch_command(
        command_table(),
        {"connect_to_backend", {{"uuid", "abc\r\nX-Injected: yes"}}, nullptr, app, fakes::capture_answer(answer)});
    // Runs the app's queued tasks before the answer is examined.
    app->run_tasks();
    // Exactly one answer is required: none would leave the page waiting, and a second would answer
    // a call already settled.
    ASSERT_EQ(answer->count, 1);
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(server.recorded().size(), 0u);
}

// Empty differs from malformed: the request must go out with the header present, not be refused or
// lose the header.
TEST(ConnectExchange, AnEmptyIdentifierIsSentAsAnEmptyHeader)
{
    testsupport::MiniHttp server;
    server.page("/api/connect", "application/json", R"({"token_id":"t"})");
    testing::internal::CaptureStdout();
    auto result = commands::connect_to_backend("", server.base());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok()) << result.error();
    auto requests = server.recorded();
    // Asserted rather than expected, because the loop below indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    // Without this flag a missing header would pass unnoticed, since the loop would then compare
    // nothing.
    bool sent = false;
    for (const auto& [name, value] : requests[0].headers) {
        if (name == "AUTH_UUID") {
            sent = true;
            EXPECT_EQ(value, "");
        }
    }
    EXPECT_TRUE(sent) << "the AUTH_UUID header must be on the wire, empty";
}

TEST(StatusText, EveryRegisteredCodeHasItsPhrase)
{
    // The last two rows are codes without a registered phrase; they must keep their number and get
    // the placeholder text.
    const std::pair<long, const char*> cases[] = {
        {102, "102 Processing"},
        {103, "103 Early Hints"},
        {207, "207 Multi-Status"},
        {208, "208 Already Reported"},
        {226, "226 IM Used"},
        {305, "305 Use Proxy"},
        {404, "404 Not Found"},
        {407, "407 Proxy Authentication Required"},
        {417, "417 Expectation Failed"},
        {421, "421 Misdirected Request"},
        {423, "423 Locked"},
        {424, "424 Failed Dependency"},
        {425, "425 Too Early"},
        {426, "426 Upgrade Required"},
        {428, "428 Precondition Required"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {506, "506 Variant Also Negotiates"},
        {507, "507 Insufficient Storage"},
        {508, "508 Loop Detected"},
        {510, "510 Not Extended"},
        {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(shell::status_text(code), text);
}

// Points `XDG_CONFIG_HOME` at a private folder for each test, so that loading settings cannot
// touch the real ones of whoever runs the tests.
struct SettingsFile : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("lumivora-hostile-settings-" + std::to_string(::getpid()));
    fs::path file = root / "Lumivora" / "settings.json";
    // Empty when the variable was not set at all, which `TearDown` must tell apart from a variable
    // set to an empty string.
    std::optional<std::string> original;

    void SetUp() override
    {
        // The value is copied into a string at once, because the pointer from `getenv` may not
        // survive the `setenv` below.
        if (const char* config = std::getenv("XDG_CONFIG_HOME"))
            original = config;
        fs::remove_all(root);
        fs::create_directories(file.parent_path());
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root);
        // The environment belongs to the whole process, so later tests would inherit the temporary
        // folder if it were not put back.
        if (original)
            setenv("XDG_CONFIG_HOME", original->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
};

TEST_F(SettingsFile, ALaterOrUnknownMemberGivenTwiceKeepsTheUsersValues)
{
    // Two different repeats: `theme` is a known member given as dark and then light, and `a` is
    // repeated inside the unknown member `extra`.
    const std::string text = R"({"theme": "dark", "show_toast": false, "upload_enabled": false,
"screenshot_format": "jpg", "global_hotkey": "Alt+S", "theme": "light", "extra": {"a": 1, "a": 2}})";
    std::ofstream(file, std::ios::binary) << text;
    testing::internal::CaptureStdout();
    core::UserSettings loaded = core::load_user_settings();
    std::string out = testing::internal::GetCapturedStdout();
    // The last of the two wins, as for any JSON reader.
    core::UserSettings expected {false, false, "jpg", "Alt+S", "light"};
    // Unknown members are kept in `others`, with the inner repeat reduced to its last value, 2.
    expected.others = nlohmann::ordered_json::parse(R"({"extra": {"a": 2}})");
    EXPECT_EQ(loaded, expected);
    // Silence shows that the file was taken as good, with no complaint about the repeats.
    EXPECT_EQ(out, "");
    std::ifstream in(file, std::ios::binary);
    // Written and read in binary and compared byte for byte, so even a rewrite with equal values
    // but other spacing or order would fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "the file must be left alone";

    // One of the four given twice is still malformed.
    auto twice = core::parse_user_settings(
        R"({"show_toast": false, "upload_enabled": false, "screenshot_format": "jpg", "global_hotkey": "A", "show_toast": true})");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "duplicate field `show_toast`");
}

// Versions are ranked without the part after the plus sign, so a rebuild of the installed release
// is not offered as an update.
TEST(UpdateDecision, BuildMetadataNeverMakesAVersionNewer)
{
    struct Case {
        const char* offered;
        bool installs;
    };
    // Against the installed 1.8.9, the first three rows rank equal and the release candidate ranks
    // lower. 1.8.10 is newer because 10 and 9 compare as numbers; compared as text, it would come
    // first.
    const Case cases[] = {
        {"1.8.9+build.1", false},      {"1.8.9+zzz.999", false}, {"1.8.9+0", false},
        {"1.8.9-rc.1+build.9", false}, {"1.8.10+build.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        auto app = std::make_shared<fakes::FakeApp>();
        shell::UpdateManifest manifest;
        manifest.current_version = "1.8.9";
        manifest.version = c.offered;
        manifest.url = "http://127.0.0.1:1/lumivora";
        manifest.signature = "c2lnbmF0dXJl";
        app->fake_updater.check_answer = std::optional(manifest);
        // Takes both output streams of the check, keeping its messages out of the test log.
        std::FILE* sink = std::tmpfile();
        bool exited = false;
        try {
            core::check_for_updates(app, sink, sink);
        } catch (const fakes::FakeApp::Exited&) {
            exited = true;
        }
        std::fclose(sink);
        // The recorded install and the exit are checked separately, so installing without exiting,
        // or exiting without installing, fails too.
        EXPECT_EQ(app->fake_updater.installs.size(), c.installs ? 1u : 0u);
        EXPECT_EQ(exited, c.installs);
    }
}

// Opening the welcome window when one exists focuses it instead, and the window may vanish between
// being found and being focused.
TEST(WelcomeWindow, ADashboardClosedBetweenTheLookUpsIsNotFatal)
{
    auto app = std::make_shared<fakes::FakeApp>();
    app->windows[ui::welcome_label] = fakes::FakeWindowState {};
    // Selects the case in which the window is gone by the time it is focused; the plain `focus`
    // refusal below leaves it in place.
    app->refuse.insert("focus_after_close");
    EXPECT_NO_THROW(ui::open_welcome_window(app));
    EXPECT_FALSE(app->exit_status.has_value());

    // A refusal for a window that is still there stays fatal.
    auto refusing = std::make_shared<fakes::FakeApp>();
    refusing->windows[ui::welcome_label] = fakes::FakeWindowState {};
    refusing->refuse.insert("focus");
    testing::internal::CaptureStderr();
    // The fatal path ends in an exit, seen here as an exception, and the captured error output
    // must name the step that failed.
    EXPECT_THROW(ui::open_welcome_window(refusing), fakes::FakeApp::Exited);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to focus existing window"), std::string::npos) << err;
}

} // namespace
