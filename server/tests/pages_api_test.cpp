// What the app's pages send across origins: the dashboard's suggestion
// form, and the account pages' JSON requests; with the CORS answers that let
// those pages read the outcome, and the refusals.

#include "fixture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>

using namespace servertest;
using nlohmann::json;

namespace {

// The one origin the server is expected to accept. Requests that carry it must get it echoed in
// Access-Control-Allow-Origin, refusals included, and requests from other origins must get 403 and
// no such header.
const std::string app_origin = "lumivora://localhost";
// Used twice for each form, once to frame the parts in the body and once in the Content-Type
// header. The two must match or the server can't split the parts, and the string must not occur
// inside a field's text.
const std::string boundary = "----WebKitFormBoundaryl1Qy7ZbGKe3cBxW2";

httplib::Headers from_app()
{
    return {{"Origin", app_origin}};
}

std::string suggestion(const std::string& name, const std::string& email, const std::string& subject,
                       const std::string& message)
{
    return multipart_body({{"name", name}, {"email", email}, {"subject", subject}, {"message", message}}, boundary);
}

// Asks the command-line tool rather than the server, so the result is what reached storage.
// Callers stop the server process first.
std::vector<json> stored_suggestions(const RunningServer& server)
{
    // Starts at a failing value, so a run that never sets the status can't pass the check for 0.
    int status = -1;
    std::vector<std::string> args = {"list-suggestions"};
    // The subcommand comes first, then the arguments that point the tool at this server's store.
    for (const std::string& a : server.tool_args())
        args.push_back(a);
    std::string out = run_tool(args, &status);
    EXPECT_EQ(status, 0);
    std::vector<json> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        // The tool prints one JSON object per line. For "{}\n{}" the first round finds the newline
        // at 2 and moves to 3; the second finds none, substr clamps the oversized length to the
        // rest, and the position becomes 5, the end. An empty line would make json::parse throw
        // and fail the test.
        auto end = out.find('\n', pos);
        lines.push_back(json::parse(out.substr(pos, end - pos)));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

TEST(Suggestions, TheDashboardFormIsStoredAndItsAnswerReadable)
{
    RunningServer server;
    auto http = server.http();
    // Mixes a CRLF, which also delimits multipart lines, with two-, three- and four-byte UTF-8
    // characters. The stored text is compared with this same string, so a parser that cuts at the
    // first CRLF or re-encodes the text is noticed.
    const std::string message = "Line one\r\nLine two — with «quotes» and 📸";
    auto result = http.Post("/submit-contact", from_app(), suggestion("Ada", "ada@example.org", "Hotkeys", message),
                            ("multipart/form-data; boundary=" + boundary).c_str());
    // The result is false when no HTTP answer came at all. Reading its status would then
    // dereference nothing, so this must be an ASSERT and come first.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 201) << result->body;
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), app_origin);
    // Tells caches that the answer depends on the asking origin, so an answer cached for one
    // origin is not handed to another.
    EXPECT_EQ(result->get_header_value("Vary"), "Origin");

    // The same form from a browser tab of another site is refused and not stored.
    auto foreign = http.Post("/submit-contact", {{"Origin", "https://evil.example"}},
                             suggestion("Eve", "eve@example.org", "spam", "spam"),
                             ("multipart/form-data; boundary=" + boundary).c_str());
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

    server.process->stop();
    auto stored = stored_suggestions(server);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["name"], "Ada");
    EXPECT_EQ(stored[0]["email"], "ada@example.org");
    EXPECT_EQ(stored[0]["subject"], "Hotkeys");
    EXPECT_EQ(stored[0]["message"], message);
}

TEST(Suggestions, Refusals)
{
    // The limit lies between the two kinds of size refusal: a message of 5001 bytes fits the body
    // and is refused by its own field limit, while 30000 bytes exceed the body limit. The accepted
    // message further down, 5000 characters of two bytes each, is 10000 bytes and fits too.
    RunningServer server({"--max-form-bytes", "20000"});
    const std::string type = "multipart/form-data; boundary=" + boundary;
    // One bad form per row; each breaks a single rule, so the expected status and reason belong to
    // that rule. The name holding a NUL is built with an explicit length of 3, since a plain C
    // string would end at the NUL and send just "A".
    struct Case {
        const char* label;
        std::string content_type;
        std::string body;
        int status;
        // A fragment that must occur in the `error` text. It tells apart refusals that share a
        // status, such as the several kinds of 400.
        const char* reason;
    } cases[] = {
        {"missing message", type, multipart_body({{"name", "A"}, {"email", "a@b.co"}, {"subject", "S"}}, boundary), 400,
         "missing"},
        {"blank name", type, suggestion("  \t", "a@b.co", "S", "M"), 400, "empty"},
        {"name too long", type, suggestion(std::string(101, 'n'), "a@b.co", "S", "M"), 413, "longer than 100"},
        {"subject too long", type, suggestion("A", "a@b.co", std::string(201, 's'), "M"), 413, "longer than 200"},
        {"message too long", type, suggestion("A", "a@b.co", "S", std::string(5001, 'm')), 413, "longer than 5000"},
        {"not UTF-8", type, suggestion("A\xff", "a@b.co", "S", "M"), 400, "UTF-8"},
        {"control character", type, suggestion(std::string("A\0B", 3), "a@b.co", "S", "M"), 400, "control"},
        {"bad e-mail", type, suggestion("A", "not-an-address", "S", "M"), 400, "e-mail"},
        {"file instead of text", type,
         multipart_body({{"name", "A"}, {"email", "a@b.co"}, {"subject", "S"}, {"message", "M", "m.txt", "text/plain"}},
                        boundary),
         400, "must be text"},
        {"field twice", type,
         multipart_body({{"name", "A"}, {"name", "B"}, {"email", "a@b.co"}, {"subject", "S"}, {"message", "M"}},
                        boundary),
         400, "twice"},
        {"unexpected field", type,
         multipart_body({{"name", "A"}, {"email", "a@b.co"}, {"subject", "S"}, {"message", "M"}, {"admin", "1"}},
                        boundary),
         400, "unexpected"},
        {"URL-encoded form", "application/x-www-form-urlencoded", "name=A&email=a%40b.co&subject=S&message=M", 415,
         "multipart"},
        {"body over the limit", type, suggestion("A", "a@b.co", "S", std::string(30000, 'm')), 413, "exceeds"},
    };
    auto http = server.http();
    for (const auto& c : cases) {
        auto result = http.Post("/submit-contact", from_app(), c.body, c.content_type.c_str());
        ASSERT_TRUE(result) << c.label << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << c.label << ": " << result->body;
        auto body = json_of(result);
        // Must be an ASSERT: the next check calls get<std::string>(), which throws if `error` is
        // absent or not a string.
        ASSERT_TRUE(body.is_object() && body["error"].is_string()) << c.label;
        EXPECT_NE(body["error"].get<std::string>().find(c.reason), std::string::npos)
            << c.label << ": " << result->body;
        // The page must be able to read the refusal's status, so it carries CORS too.
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), app_origin) << c.label;
    }
    // Limits count characters, not bytes: 5,000 two-byte characters are fine.
    std::string accented;
    for (int i = 0; i < 5000; ++i)
        accented += "\xc3\xa9";
    auto ok = http.Post("/submit-contact", from_app(), suggestion("A", "a@b.co", "S", accented), type.c_str());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 201) << ok->body;

    server.process->stop();
    auto stored = stored_suggestions(server);
    // Storage is looked at once, after the whole table has been posted, so a refused form that was
    // stored all the same shows up here as an extra entry.
    ASSERT_EQ(stored.size(), 1u) << "only the good suggestion is kept";
    EXPECT_EQ(stored[0]["message"], accented);
}

TEST(Cors, PreflightOnlyForTheAppsOrigin)
{
    RunningServer server;
    auto http = server.http();
    // These are the questions a browser asks before it sends a cross-origin request with a JSON
    // body. The server must answer them for each path, without the real request having been made.
    for (const char* path : {"/login", "/register", "/submit-contact", "/logout"}) {
        auto ok = http.Options(path, {{"Origin", app_origin},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "content-type"}});
        ASSERT_TRUE(ok) << path;
        EXPECT_EQ(ok->status, 204) << path;
        EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), app_origin) << path;
        EXPECT_NE(ok->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos) << path;
        // The search is case-sensitive, so the answer has to spell the name "Content-Type"
        // although the request asks for "content-type".
        EXPECT_NE(ok->get_header_value("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);

        // "null" is what browsers send for pages without an origin of their own. The last one
        // begins with the app's whole origin, so a server that compares only the start of the
        // string would let it in.
        for (const char* origin : {"https://evil.example", "null", "lumivora://localhost.evil.example"}) {
            auto refused = http.Options(path, {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
            ASSERT_TRUE(refused) << path;
            EXPECT_EQ(refused->status, 403) << path << " " << origin;
            EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin")) << path << " " << origin;
        }
        // With the right origin but a method the path doesn't offer the answer is 405, not 403,
        // which keeps the method check apart from the origin check.
        auto wrong_method = http.Options(path, {{"Origin", app_origin}, {"Access-Control-Request-Method", "PUT"}});
        ASSERT_TRUE(wrong_method);
        EXPECT_EQ(wrong_method->status, 405) << path;
    }
}

// Posts JSON as the pages do and checks the CORS header on the way, so callers only look at the
// status and the body. By default it speaks as the app; a caller can pass other headers, and can
// ask for the Set-Cookie value through `cookie`.
json post_json(httplib::Client& http, const std::string& path, const json& body, int* status,
               httplib::Headers headers = from_app(), std::string* cookie = nullptr)
{
    auto result = http.Post(path, headers, body.dump(), "application/json");
    // Without an HTTP answer the status is -1, which matches no expected status, and the body is a
    // null value. Indexing that null gives another null, so a caller's checks fail instead of
    // throwing. `cookie` is left as it was.
    if (!result) {
        *status = -1;
        return nullptr;
    }
    *status = result->status;
    if (cookie)
        *cookie = result->get_header_value("Set-Cookie");
    // get_header_value gives an empty string for an absent header, so for any origin but the app's
    // this demands that the header is missing.
    const bool from_the_app = headers.count("Origin") && headers.find("Origin")->second == app_origin;
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), from_the_app ? app_origin : "") << path;
    // With exceptions turned off, a body that isn't JSON comes back as a discarded value instead
    // of throwing here.
    return nlohmann::json::parse(result->body, nullptr, false);
}

// The steps build on each other: the account made first is the one taken again, logged in to,
// logged out of and then used after a restart.
TEST(Accounts, RegisterLoginLogoutAsThePagesDo)
{
    RunningServer server;
    auto http = server.http();
    int status = 0;
    const std::string password = "correct horse battery";

    json reg = post_json(http, "/register", {{"username", "Alice"}, {"password", password}}, &status);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(reg["success"], true);

    // Differs from the first name only in case and has another password, so the 409 shows that
    // names are compared without regard to case.
    json again = post_json(http, "/register", {{"username", "alice"}, {"password", "another password"}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(again["success"], false);
    EXPECT_TRUE(again["error"].is_string());

    std::string cookie;
    json login
        = post_json(http, "/login", {{"username", "alice"}, {"password", password}}, &status, from_app(), &cookie);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(login["success"], true);
    EXPECT_EQ(login["username"], "Alice") << "the stored name, not the typed one";
    // The token is 64 lowercase hex digits, which is 32 bytes, and must be followed at once by the
    // attributes.
    EXPECT_TRUE(std::regex_search(cookie, std::regex("^lumivora_session=[0-9a-f]{64};"))) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    // One known name with a wrong password and one unknown name with a password that is right
    // elsewhere. Status and text must be the same for both, or the answer would reveal which names
    // exist.
    for (const auto& [name, pw] :
         std::vector<std::pair<std::string, std::string>> {{"Alice", "wrong password"}, {"nobody", password}}) {
        json refused = post_json(http, "/login", {{"username", name}, {"password", pw}}, &status);
        EXPECT_EQ(status, 401) << name;
        EXPECT_EQ(refused["success"], false) << name;
        EXPECT_EQ(refused["error"], "Wrong user name or password.") << "the same text whether the name exists";
    }

    // A Cookie header carries only name=value, so everything from the first semicolon of the
    // Set-Cookie value on, the attributes, is cut off.
    auto logout = http.Get("/logout", {{"Origin", app_origin}, {"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 200);
    // Max-Age=0 makes the browser drop the cookie at once.
    EXPECT_NE(logout->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    // Logging out without a session is no error, so a page may call it whatever its state.
    auto anonymous = http.Get("/logout");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 200);

    // Only an Argon2id hash is kept, and it survives a restart.
    server.restart();
    const std::string hash = server.sql("SELECT password_hash FROM users WHERE username = $1", {"Alice"});
    // With a start position of 0, rfind can match only at index 0, so this is a test for the
    // prefix.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find(password), std::string::npos);
    // A new client is made after the restart instead of reusing the one made for the earlier
    // process.
    auto after = server.http();
    json login_again = post_json(after, "/login", {{"username", "Alice"}, {"password", password}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(login_again["success"], true);
}

// "ä" typed as one code point (as most keyboards do) or as "a" and a
// combining mark (as some input methods and macOS file names do).
TEST(Accounts, APasswordIsTheSameHoweverItsLettersAreComposed)
{
    RunningServer server({"--registrations-per-address", "100"});
    auto http = server.http();
    // The bytes c3 a4 and c3 a9 are the single code points for "ä" and "é"; the next string writes
    // the same letters as "a" or "e" plus a combining mark. A hex escape takes in every hex digit
    // that follows, so a letter from a to f straight after one of these would change the byte.
    const std::string composed = "p\xc3\xa4sswort \xc3\xa9t\xc3\xa9";
    const std::string decomposed = "pa\xcc\x88sswort e\xcc\x81te\xcc\x81";
    // Same base letters, but cc 80 is a grave accent where the others have the acute cc 81. It
    // must be refused, which shows that accents are composed and not stripped or ignored.
    const std::string other_accent = "pa\xcc\x88sswort e\xcc\x80te\xcc\x80";
    int status = 0;
    post_json(http, "/register", {{"username", "zoe"}, {"password", composed}}, &status);
    ASSERT_EQ(status, 201);
    post_json(http, "/register", {{"username", "yan"}, {"password", decomposed}}, &status);
    ASSERT_EQ(status, 201);
    // Each account is tried with both spellings, so it matters neither which form was registered
    // nor which is typed later.
    for (const char* name : {"zoe", "yan"}) {
        for (const auto& [typed, expected] :
             std::vector<std::pair<std::string, int>> {{composed, 200}, {decomposed, 200}, {other_accent, 401}}) {
            post_json(http, "/login", {{"username", name}, {"password", typed}}, &status);
            EXPECT_EQ(status, expected) << name << " typing " << typed;
        }
    }
    // An account made before passwords were composed keeps the hash of what
    // was typed then, and that text still logs in.
    char old_hash[crypto_pwhash_argon2id_STRBYTES];
    // Hashes the decomposed bytes exactly as they stand, without composing them first. The
    // function returns 0 on success and leaves a NUL-terminated string, which is why the buffer
    // can be passed as text below.
    ASSERT_EQ(crypto_pwhash_argon2id_str(old_hash, decomposed.data(), decomposed.size(),
                                         crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                         crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE),
              0);
    // Registering first creates the user's row; its hash is then replaced directly in the
    // database. The placeholder password no longer matters after that, so the login can succeed
    // only against the hash put in here.
    post_json(http, "/register", {{"username", "old"}, {"password", "placeholder"}}, &status);
    ASSERT_EQ(status, 201);
    server.sql("UPDATE users SET password_hash = $1 WHERE username = $2", {old_hash, "old"});
    post_json(http, "/login", {{"username", "old"}, {"password", decomposed}}, &status);
    EXPECT_EQ(status, 200);
}

TEST(Accounts, Refusals)
{
    // The form limit of 4096 bytes is below the 5000-character password of the oversized row and
    // above all the other bodies. The registration limit leaves room for the accounts this test
    // tries to make from one address.
    RunningServer server({"--max-form-bytes", "4096", "--registrations-per-address", "100"});
    auto http = server.http();
    // Rows for the login and register paths, each expected to fail with `success` false and an
    // `error` text. The rows that repeat a member matter because many JSON parsers silently keep
    // only the last one, so the refusal has to come from a check for duplicates.
    struct Case {
        const char* label;
        const char* path;
        std::string content_type;
        std::string body;
        int status;
    } cases[] = {
        {"not JSON", "/login", "application/json", "username=a&password=b", 400},
        {"JSON array", "/login", "application/json", "[\"a\",\"b\"]", 400},
        {"number as name", "/login", "application/json", R"({"username":12345,"password":"x"})", 400},
        {"no password", "/register", "application/json", R"({"username":"bob"})", 400},
        {"empty name", "/register", "application/json", R"({"username":"","password":"long enough"})", 400},
        {"plain text", "/register", "text/plain", R"({"username":"bob","password":"long enough"})", 415},
        {"short password", "/register", "application/json", R"({"username":"bob","password":"short"})", 400},
        {"path-like name", "/register", "application/json", R"({"username":"../../etc","password":"long enough"})",
         400},
        {"name with blank", "/register", "application/json", R"({"username":"a b c","password":"long enough"})", 400},
        {"name given twice", "/register", "application/json",
         R"({"username":"alice","password":"long enough","username":"mallory"})", 400},
        {"password given twice", "/login", "application/json",
         R"({"username":"bob","password":"wrong","password":"long enough"})", 400},
        {"oversized body", "/register", "application/json",
         R"({"username":"bob","password":")" + std::string(5000, 'p') + "\"}", 413},
    };
    for (const auto& c : cases) {
        auto result = http.Post(c.path, from_app(), c.body, c.content_type.c_str());
        ASSERT_TRUE(result) << c.label;
        EXPECT_EQ(result->status, c.status) << c.label << ": " << result->body;
        auto body = json_of(result);
        ASSERT_TRUE(body.is_object()) << c.label << ": " << result->body;
        EXPECT_EQ(body["success"], false) << c.label;
        EXPECT_TRUE(body["error"].is_string()) << c.label;
        // A page can read a refusal's reason only if the refusal itself carries the CORS header.
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), app_origin) << c.label;
    }
    // The repeated name made no account under either name, and says why.
    auto twice = http.Post("/register", from_app(),
                           R"({"username":"alice","password":"long enough","username":"alice"})", "application/json");
    ASSERT_TRUE(twice);
    EXPECT_EQ(json_of(twice)["error"], "The request gives a member twice: `username`.");
    int status = 0;
    for (const char* name : {"alice", "mallory"}) {
        post_json(http, "/register", {{"username", name}, {"password", "long enough"}}, &status);
        EXPECT_EQ(status, 201) << name << " was taken by a refused request";
    }
    // The name and password would be accepted from the app, so the 403 is due to the origin alone.
    // The helper also checks that no CORS header is sent.
    post_json(http, "/register", {{"username", "bob"}, {"password", "long enough"}}, &status,
              {{"Origin", "https://evil.example"}});
    EXPECT_EQ(status, 403);
}

TEST(Accounts, LoginAttemptsAreRateLimited)
{
    // Three failures are allowed per name, and the window of 600 seconds is far longer than the
    // test, so the count can't expire while it runs. Attempts 0 to 2 get 401 and the fourth gets
    // 429.
    RunningServer server({"--login-attempts", "3", "--login-window", "600"});
    auto http = server.http();
    int status = 0;
    post_json(http, "/register", {{"username", "carol"}, {"password", "the right one"}}, &status);
    ASSERT_EQ(status, 201);
    post_json(http, "/register", {{"username", "dave"}, {"password", "the right one"}}, &status);
    ASSERT_EQ(status, 201);

    for (int i = 0; i < 3; ++i) {
        post_json(http, "/login", {{"username", "carol"}, {"password", "guess " + std::to_string(i)}}, &status);
        EXPECT_EQ(status, 401) << i;
    }
    // Even the right password is refused while the name is locked.
    auto locked = http.Post("/login", from_app(), json {{"username", "CAROL"}, {"password", "the right one"}}.dump(),
                            "application/json");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 429);
    const std::string retry_after = locked->get_header_value("Retry-After");
    // std::stoi throws on an empty string, so a missing header has to end the test here.
    ASSERT_FALSE(retry_after.empty());
    EXPECT_GT(std::stoi(retry_after), 0);
    auto body = json_of(locked);
    EXPECT_EQ(body["success"], false);
    EXPECT_NE(body["error"].get<std::string>().find("Try again"), std::string::npos);

    // Another user is not affected.
    json other = post_json(http, "/login", {{"username", "dave"}, {"password", "the right one"}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(other["success"], true);
}

TEST(Accounts, GoogleSignInIsClearlyNotConfigured)
{
    RunningServer server;
    auto result = server.http().Get("/auth/google");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 501);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(result->body.find("Google sign-in is not configured on this server"), std::string::npos);
}

// The <meta> tags of a page, by property or name, with entities undone.
std::map<std::string, std::string> meta_tags(const std::string& html)
{
    std::map<std::string, std::string> tags;
    // Matches only tags written exactly this way: property or name first, then content, both in
    // double quotes. Group 2 is the key and group 3 the value. The raw string needs its own
    // delimiter because the pattern itself contains a parenthesis followed by a quote.
    const std::regex meta(R"re(<meta (property|name)="([^"]+)" content="([^"]*)">)re");
    for (std::sregex_iterator it(html.begin(), html.end(), meta), end; it != end; ++it) {
        std::string value = (*it)[3];
        // The ampersand must be undone last. "&amp;lt;" then ends as the text "&lt;"; if it were
        // undone first, the result would be taken for an entity and become "<".
        for (const auto& [entity, c] : {std::pair<std::string, std::string> {"&quot;", "\""},
                                        {"&#39;", "'"},
                                        {"&lt;", "<"},
                                        {"&gt;", ">"},
                                        {"&amp;", "&"}})
            for (std::size_t at; (at = value.find(entity)) != std::string::npos;)
                value.replace(at, entity.size(), c);
        // If a page repeats a tag, the last one wins.
        tags[(*it)[2]] = value;
    }
    return tags;
}

// Width and height from a PNG's IHDR, read here apart from the server.
std::pair<std::uint32_t, std::uint32_t> ihdr_size(const std::string& png)
{
    // A PNG starts with 8 signature bytes and a 4-byte chunk length, so the chunk type is at 12,
    // the width at 16 and the height at 20, ending at byte 24. Anything shorter or without IHDR
    // gives 0 by 0, which matches none of the sizes tested.
    if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    // Reads four bytes, highest first. For 00 00 02 80 the value goes 0, 0, 2, then 2 * 256 + 128
    // = 640. The cast to unsigned char matters: where char is signed, a byte such as 80 would turn
    // negative and set all the upper bits.
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v = v << 8 | static_cast<unsigned char>(png[at + k]);
        return v;
    };
    return {be32(16), be32(20)};
}

// A link pasted in a chat shows the picture: the share page names the image
// by its full public address, with its real size.
TEST(LinkPreview, TagsPointAtTheImageWithItsRealSize)
{
    struct Size {
        std::uint32_t width, height;
    };
    // Besides the smallest possible image, the sizes have clearly different sides, so width and
    // height given in the wrong order are noticed.
    const Size sizes[] = {{1, 1}, {640, 480}, {37, 1200}, {1500, 3}};

    TempDir conf_dir;
    const std::string conf = conf_dir.path() / "server.conf";
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the server reads it.
    std::ofstream(conf) << "public-url = https://share.example.test/shots/\n";
    // Behind a proxy under a path, and straight on loopback.
    const std::vector<std::string> setups[] = {{"--config", conf}, {}};
    for (const auto& args : setups) {
        RunningServer server(args);
        // The configured address ends in a slash but the expected base does not, so links must
        // come out as "/shots/i/" and not with a doubled slash.
        const std::string base = args.empty() ? server.base() : "https://share.example.test/shots";
        auto http = server.http();
        const std::string uuid = new_client_uuid();
        ASSERT_TRUE(connect_client(server.port(), uuid));
        for (const Size& size : sizes) {
            const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height) + " on " + base;
            // The third argument differs for each size (8, 4960, 1459 and 10503), in keeping with
            // the check below that each page leads to its own upload.
            const std::string png = make_png(size.width, size.height, size.width * 7 + size.height);
            auto uploaded = upload_png(server.port(), uuid, png);
            ASSERT_TRUE(uploaded) << label;
            ASSERT_EQ(uploaded->status, 201) << label << ": " << uploaded->body;
            const std::string page_url = json::parse(uploaded->body)["url"];
            // Has to hold before the address is cut by the length of the base, or the cut would
            // fall in the wrong place.
            ASSERT_EQ(page_url.rfind(base + "/i/", 0), 0u) << page_url;

            auto page = http.Get(page_url.substr(base.size()));
            ASSERT_TRUE(page) << label;
            ASSERT_EQ(page->status, 200) << label;
            auto tags = meta_tags(page->body);
            // Indexing the map with a tag the page lacks yields an empty string, so a missing tag
            // fails the comparison instead of throwing.
            EXPECT_EQ(tags["og:image"], page_url + ".png") << label;
            EXPECT_EQ(tags["twitter:image"], tags["og:image"]) << label;
            EXPECT_EQ(tags["og:url"], page_url) << label;
            EXPECT_EQ(tags["og:image:type"], "image/png") << label;
            EXPECT_EQ(tags["twitter:card"], "summary_large_image") << label;
            EXPECT_FALSE(tags["og:title"].empty()) << label;
            EXPECT_EQ(tags["twitter:title"], tags["og:title"]) << label;

            // The image the tags name is this upload, and its size is the
            // one in the served file's header.
            ASSERT_EQ(tags["og:image"].rfind(base, 0), 0u) << label;
            auto image = http.Get(tags["og:image"].substr(base.size()));
            ASSERT_TRUE(image) << label;
            ASSERT_EQ(image->status, 200) << label;
            // Compared inside EXPECT_TRUE so that a mismatch prints the label and not two whole
            // binary files.
            EXPECT_TRUE(image->body == png) << label;
            auto [width, height] = ihdr_size(image->body);
            EXPECT_EQ(width, size.width) << label;
            EXPECT_EQ(height, size.height) << label;
            EXPECT_EQ(tags["og:image:width"], std::to_string(width)) << label;
            EXPECT_EQ(tags["og:image:height"], std::to_string(height)) << label;
        }
        // Pages that show no image carry no preview.
        auto missing = http.Get("/i/0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404);
        // Uses count instead of indexing, so a tag that is present but empty is noticed too.
        EXPECT_TRUE(meta_tags(missing->body).count("og:image") == 0);
    }
}

} // namespace
