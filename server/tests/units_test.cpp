// The server's pure pieces, each against a table of cases.

#include "ids.hpp"
#include "multipart.hpp"
#include "options.hpp"
#include "png_check.hpp"
#include "rate_limiter.hpp"
#include "releases.hpp"
#include "semver.hpp"
#include "server_process.hpp"
#include "test_support.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

using namespace share;
using servertest::append_chunk;
using servertest::make_png;

namespace {

struct OptionCase {
    std::vector<std::string> args;
    bool ok;
    std::string host;
    int port;
    std::string public_url;
    std::string error_part;
};

TEST(Options, Table)
{
    const OptionCase cases[] = {
        {{}, true, "127.0.0.1", 47800, "", ""},
        {{"--listen", "127.0.0.1:0"}, true, "127.0.0.1", 0, "", ""},
        {{"--listen=[::1]:9000"}, true, "::1", 9000, "", ""},
        {{"--listen", "10.1.2.3"}, true, "10.1.2.3", 47800, "", ""},
        {{"--public-url", "https://share.example.com/"}, true, "127.0.0.1", 47800, "https://share.example.com", ""},
        {{"--listen", "localhost:80"}, false, "", 0, "", "IP address"},
        {{"--listen", "127.0.0.1:70000"}, false, "", 0, "", "65535"},
        {{"--listen"}, false, "", 0, "", "needs a value"},
        {{"--public-url", "ftp://x"}, false, "", 0, "", "http://"},
        {{"--public-url", "https://x/?a=b"}, false, "", 0, "", "query"},
        {{"--max-image-bytes", "12x"}, false, "", 0, "", "--max-image-bytes"},
        {{"--max-image-bytes", "10"}, false, "", 0, "", "from 1024"},
        {{"--threads", "0"}, false, "", 0, "", "--threads"},
        {{"--bogus"}, false, "", 0, "", "unknown option"},
        {{"--quiet=yes"}, false, "", 0, "", "no value"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_arguments(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        ASSERT_EQ(parsed.ok(), c.ok) << label << (parsed ? "" : ": " + parsed.error());
        if (c.ok) {
            EXPECT_EQ(parsed->options.host, c.host) << label;
            EXPECT_EQ(parsed->options.port, c.port) << label;
            EXPECT_EQ(parsed->options.public_url, c.public_url) << label;
        } else {
            EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << label << ": " << parsed.error();
        }
    }
}

TEST(Options, DefaultsAreSafe)
{
    auto parsed = parse_arguments({});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->options.host, "127.0.0.1");
    EXPECT_EQ(parsed->options.app_origin, "lumivora://localhost");
    EXPECT_GT(parsed->options.max_image_bytes, 0u);
    EXPECT_EQ(parse_arguments({"list-suggestions", "--data-dir", "/x"})->command, Command::list_suggestions);
    EXPECT_EQ(parse_arguments({"--help"})->command, Command::help);
}

std::string with_trailing(std::string png, const std::string& extra) { return png + extra; }

std::string corrupt_byte(std::string png, std::size_t at)
{
    png[at] = static_cast<char>(png[at] ^ 0x55);
    return png;
}

std::string png_with_header(const std::string& ihdr)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    append_chunk(png, "IHDR", ihdr);
    append_chunk(png, "IDAT", "x");
    append_chunk(png, "IEND", "");
    return png;
}

std::string ihdr(std::uint32_t w, std::uint32_t h, char depth, char color)
{
    std::string s;
    for (std::uint32_t v : {w, h})
        for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<char>(v >> k));
    s += std::string{depth, color, 0, 0, 0};
    return s;
}

TEST(PngCheck, Table)
{
    const std::string good = make_png(7, 5, 1);
    std::string no_idat("\x89PNG\r\n\x1a\n", 8);
    append_chunk(no_idat, "IHDR", ihdr(1, 1, 8, 0));
    append_chunk(no_idat, "IEND", "");
    struct Case {
        const char* label;
        std::string data;
        bool ok;
        const char* reason;
    } cases[] = {
        {"good", good, true, ""},
        {"RGBA 16-bit", png_with_header(ihdr(3, 3, 16, 6)), true, ""},
        {"empty", "", false, "signature"},
        {"JPEG", "\xff\xd8\xff\xe0 JFIF", false, "signature"},
        {"text", "hello, world", false, "signature"},
        {"signature only", good.substr(0, 8), false, "truncated"},
        {"truncated", good.substr(0, good.size() - 5), false, "truncated"},
        {"trailing bytes", with_trailing(good, "<script>"), false, "follows the end"},
        {"bad CRC in IDAT", corrupt_byte(good, 8 + 25 + 10), false, "checksum"},
        {"no IDAT", no_idat, false, "no image data"},
        {"zero width", png_with_header(ihdr(0, 3, 8, 0)), false, "out of range"},
        {"too tall", png_with_header(ihdr(3, (1u << 16) + 1, 8, 0)), false, "out of range"},
        {"bad depth for RGB", png_with_header(ihdr(3, 3, 4, 2)), false, "pixel format"},
        {"unknown color type", png_with_header(ihdr(3, 3, 8, 5)), false, "pixel format"},
    };
    for (const auto& c : cases) {
        auto result = check_png(c.data);
        ASSERT_EQ(result.ok(), c.ok) << c.label << (result ? "" : ": " + result.error());
        if (!c.ok) {
            EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.label << ": " << result.error();
        }
    }
    auto info = check_png(good);
    EXPECT_EQ(info->width, 7u);
    EXPECT_EQ(info->height, 5u);
}

TEST(SemVer, ParsingTable)
{
    const std::pair<const char*, bool> cases[] = {
        {"1.8.9", true},  {"0.0.0", true},    {"1.9.0-beta.1", true}, {"1.0.0+build.5", true},
        {"1.0.0-rc.1+x", true}, {"1.8", false}, {"1.8.9.1", false}, {"01.8.9", false},
        {"1.8.9-", false}, {"1.8.9-01", false}, {"1.8.9+", false}, {"..", false},
        {"../1.0.0", false}, {"1.0.0/..", false}, {"", false}, {"v1.0.0", false},
        {"99999999999999999999.0.0", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
}

TEST(SemVer, PrecedenceTable)
{
    // Each version is lower than the next (the Semantic Versioning example chain, and more).
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.8.9-rc.1", "1.8.9", "1.8.10",
                           "1.9.0-beta.1", "1.9.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        auto a = *parse_semver(chain[i]), b = *parse_semver(chain[i + 1]);
        EXPECT_TRUE(compare_precedence(a, b) < 0) << chain[i] << " < " << chain[i + 1];
        EXPECT_TRUE(compare_precedence(b, a) > 0) << chain[i + 1] << " > " << chain[i];
    }
    EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);
}

TEST(ContentTypes, Table)
{
    struct Case {
        const char* type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; Boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data;boundary=------------------------d74496d66958873e", "------------------------d74496d66958873e"},
        {"multipart/form-data; charset=utf-8; boundary=x", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"unterminated", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.type), c.boundary) << c.type;
    EXPECT_EQ(media_type("Application/JSON; charset=utf-8"), "application/json");
}

TEST(Text, Utf8Table)
{
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"", 0u},
        {"plain", 5u},
        {"\xc3\xa9t\xc3\xa9", 3u},
        {"\xf0\x9f\x93\xb8", 1u},
        {"\xc3", std::nullopt},
        {"\xc0\xaf", std::nullopt},           // overlong '/'
        {"\xed\xa0\x80", std::nullopt},       // surrogate
        {"\xf4\x90\x80\x80", std::nullopt},   // beyond U+10FFFF
        {"\xff", std::nullopt},
    };
    for (const auto& [text, length] : cases) EXPECT_EQ(utf8_length(text), length) << text;

    EXPECT_TRUE(looks_like_email("bob@example.com"));
    for (const char* bad : {"bob", "@example.com", "bob@", "bob@example", "bob@@example.com", "b ob@example.com",
                            "bob@example.com."})
        EXPECT_FALSE(looks_like_email(bad)) << bad;
    EXPECT_TRUE(has_control_characters(std::string("a\0b", 3), true));
    EXPECT_FALSE(has_control_characters("line\r\nline\tx", true));
    EXPECT_TRUE(has_control_characters("line\nline", false));
}

TEST(Identifiers, FormsAndRandomness)
{
    ASSERT_TRUE(init_crypto());
    EXPECT_TRUE(is_client_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
    for (const char* bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950", "../../etc/passwd",
                            "0f8fad5b-d9cb-469f-a165-70867728950g", ""})
        EXPECT_FALSE(is_client_uuid(bad)) << bad;
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_random_id();
        ASSERT_TRUE(is_random_id(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_NE(secret_digest("a"), secret_digest("b"));
    EXPECT_EQ(secret_digest("a").size(), 64u);
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                         std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64(s), servertest::base64_encode(s)) << s;
}

TEST(AttemptLimiter, SlidingWindow)
{
    AttemptLimiter limiter(3, std::chrono::seconds(60), 4);
    auto t0 = AttemptLimiter::Clock::time_point{} + std::chrono::hours(1);
    using std::chrono::seconds;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.wait_for("a", t0 + seconds(i)).count(), 0) << i;
        limiter.add("a", t0 + seconds(i));
    }
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(3)), seconds(57));
    EXPECT_EQ(limiter.wait_for("b", t0 + seconds(3)).count(), 0);
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(60)).count(), 0);  // the first attempt has left the window
    limiter.clear("a");
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(4)).count(), 0);
    // Bounded memory: many keys do not grow it past its cap, and it keeps working.
    for (int i = 0; i < 100; ++i) limiter.add("k" + std::to_string(i), t0);
    for (int i = 0; i < 3; ++i) limiter.add("z", t0);
    EXPECT_GT(limiter.wait_for("z", t0).count(), 0);
}

void place(const std::string& root, const std::string& version, bool package, const std::string& signature,
           const std::string& notes = "")
{
    std::filesystem::create_directories(root + "/" + version);
    if (package) std::ofstream(root + "/" + version + "/lumivora") << "ELF " << version;
    if (!signature.empty()) std::ofstream(root + "/" + version + "/lumivora.minisig") << signature;
    if (!notes.empty()) std::ofstream(root + "/" + version + "/notes.txt") << notes;
}

TEST(Releases, NewestCompleteReleaseTable)
{
    const std::string sig = "untrusted comment: signature from minisign secret key\nRUQ...\n";
    struct Folder {
        std::string name;
        bool package;
        std::string signature;
    };
    struct Case {
        const char* label;
        std::vector<Folder> folders;
        std::optional<std::string> newest;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"one", {{"1.8.9", true, sig}}, "1.8.9"},
        {"numeric, not text, order", {{"1.8.9", true, sig}, {"1.8.10", true, sig}}, "1.8.10"},
        {"pre-release above older", {{"1.8.9", true, sig}, {"1.9.0-beta.1", true, sig}}, "1.9.0-beta.1"},
        {"release above its pre-release", {{"1.9.0-beta.1", true, sig}, {"1.9.0", true, sig}}, "1.9.0"},
        {"incomplete newer skipped", {{"1.0.0", true, sig}, {"2.0.0", true, ""}, {"3.0.0", false, sig}}, "1.0.0"},
        {"foreign signature skipped", {{"1.0.0", true, sig}, {"1.1.0", true, "not minisign"}}, "1.0.0"},
        {"non-versions ignored", {{"latest", true, sig}, {"v2.0.0", true, sig}}, std::nullopt},
    };
    for (const auto& c : cases) {
        servertest::TempDir dir;
        for (const auto& f : c.folders) place(dir.path(), f.name, f.package, f.signature);
        auto found = newest_release(dir.path());
        ASSERT_TRUE(found.ok()) << c.label;
        ASSERT_EQ(found->has_value(), c.newest.has_value()) << c.label;
        if (c.newest) {
            EXPECT_EQ((*found)->version, *c.newest) << c.label;
        }
    }
}

TEST(Releases, ManifestCarriesWhatTheAppReads)
{
    servertest::TempDir dir;
    const std::string sig = "untrusted comment: x\nRWQ+abc\ntrusted comment: y\nzzz\n";
    place(dir.path(), "1.9.0", true, sig, "Faster uploads.\n");
    auto release = find_release(dir.path(), "1.9.0");
    ASSERT_TRUE(release.ok() && release->has_value());
    auto manifest = nlohmann::json::parse(update_manifest(**release, "https://share.example.com"));
    EXPECT_EQ(manifest["version"], "1.9.0");
    EXPECT_EQ(manifest["notes"], "Faster uploads.");
    EXPECT_TRUE(manifest["pub_date"].is_string());
    const auto& platform = manifest["platforms"]["linux-x86_64"];
    EXPECT_EQ(platform["url"], "https://share.example.com/releases/1.9.0/lumivora");
    EXPECT_EQ(platform["signature"], servertest::base64_encode(sig));
    for (const char* bad : {"../1.9.0", "1.9.0/..", "..", "1.9"}) {
        auto none = find_release(dir.path(), bad);
        ASSERT_TRUE(none.ok()) << bad;
        EXPECT_FALSE(none->has_value()) << bad;
    }
}

} // namespace
