// The server's pure pieces, each against a table of cases.

#include "client_address.hpp"
#include "disk_room.hpp"
#include "front.hpp"
#include "ids.hpp"
#include "maintenance.hpp"
#include "multipart.hpp"
#include "options.hpp"
#include "png_check.hpp"
#include "rate_limiter.hpp"
#include "releases.hpp"
#include "sqlite_store.hpp"
#include "server_process.hpp"
#include "test_support.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>

using namespace share;
using servertest::animated_png;
using servertest::append_chunk;
using servertest::ConfigFile;
using servertest::make_png;

namespace {

// One command line and what parsing it must give. When ok is true, host, port and public_url are
// compared; otherwise only error_part counts, as a piece of the error message, and the other
// fields are placeholders.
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
    // Rows that succeed also pin down the normal form of a value: brackets around an IPv6 address
    // are dropped, so "[::1]:9000" gives host "::1" and port 9000; an address without a port keeps
    // the default 47800; and the slash that ends a public URL is removed. Port 0 is accepted for
    // listening, while 70000 is refused with the upper bound in the message.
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
        {{"--trusted-proxy", "10.0.0.0/8,::1"}, true, "127.0.0.1", 47800, "", ""},
        {{"--trusted-proxy", "proxy.local"}, false, "", 0, "", "--trusted-proxy"},
        {{"--max-headers", "2"}, false, "", 0, "", "--max-headers"},
        {{"--database", "sqlite"}, true, "127.0.0.1", 47800, "", ""},
        {{"--database", "postgres:///share?host=/run/postgresql"}, true, "127.0.0.1", 47800, "", ""},
        {{"--database", "mysql://db/share"}, false, "", 0, "", "sqlite or a postgresql:// URI"},
        {{"--database", "share.sqlite3"}, false, "", 0, "", "--database"},
        {{"--images-dir="}, false, "", 0, "", "--images-dir may not be empty"},
        {{"delete-upload"}, false, "", 0, "", "needs an identifier"},
        {{"delete-upload", "../../etc/passwd"}, false, "", 0, "", "image identifier"},
        {{"allow", "not-a-uuid"}, false, "", 0, "", "client identifier"},
        {{"prune"}, false, "", 0, "", "--older-than-days"},
        {{"list-uploads", "--since", "2026-13-01"}, false, "", 0, "", "date"},
        {{"list-uploads", "--until", "2026-1-1"}, false, "", 0, "", "date"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_arguments(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        // An ASSERT, since the lines below read either the parsed value or the error, and the
        // wrong one would be read if the outcome differed. The first mismatch therefore ends the
        // whole table.
        ASSERT_EQ(parsed.ok(), c.ok) << label << (parsed ? "" : ": " + parsed.error());
        if (c.ok) {
            EXPECT_EQ(parsed->options.host, c.host) << label;
            EXPECT_EQ(parsed->options.port, c.port) << label;
            EXPECT_EQ(parsed->options.public_url, c.public_url) << label;
        } else {
            // Only a fragment is looked for, so the wording around it may change without touching
            // the table, as long as the telling part stays.
            EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << label << ": " << parsed.error();
        }
    }
}

TEST(Options, OperatorCommands)
{
    const std::string client = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Both dates name whole UTC days. The lower bound is the start of its day and the upper one is
    // exclusive, the start of the day after --until; that is why 2026-12-02 gives two days past
    // 2026-12-01, or 172800 seconds, and uploads made during the second day are still listed.
    auto listed
        = parse_arguments({"list-uploads", "--client", client, "--since", "2026-12-01", "--until", "2026-12-02"});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->command, Command::list_uploads);
    EXPECT_EQ(listed->client, client);
    EXPECT_EQ(listed->since, 1796083200);              // 2026-12-01T00:00:00Z
    EXPECT_EQ(listed->before, 1796083200 + 2 * 86400); // the end of 2026-12-02
    // The identifier is an operand without a flag of its own, yet it lands in the same client
    // field that --client fills for list-uploads. Options for the server, here the data directory,
    // may follow it.
    auto allowed = parse_arguments({"allow", client, "--data-dir", "/tmp/x"});
    ASSERT_TRUE(allowed.ok()) << allowed.error();
    EXPECT_EQ(allowed->command, Command::allow);
    EXPECT_EQ(allowed->client, client);
    EXPECT_EQ(allowed->options.data_dir, "/tmp/x");
    auto pruned = parse_arguments({"prune", "--older-than-days", "30"});
    ASSERT_TRUE(pruned.ok()) << pruned.error();
    EXPECT_EQ(pruned->older_than_days, 30);
    auto confirmed = parse_arguments({"confirm-clock", "--data-dir", "/tmp/x"});
    ASSERT_TRUE(confirmed.ok()) << confirmed.error();
    EXPECT_EQ(confirmed->command, Command::confirm_clock);
    // A stray operand has to be an error and must not be ignored, because the operator could take
    // it for a time that the command had accepted.
    EXPECT_FALSE(parse_arguments({"confirm-clock", "now"}).ok()) << "it takes no operand";
}

TEST(Options, DefaultsAreSafe)
{
    // With no arguments the server listens on loopback only, so reaching it from another machine
    // takes an explicit --listen. The image size limit must be above zero, or a default server
    // would have no usable bound.
    auto parsed = parse_arguments({});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->options.host, "127.0.0.1");
    EXPECT_EQ(parsed->options.app_origin, "lumivora://localhost");
    EXPECT_GT(parsed->options.max_image_bytes, 0u);
    EXPECT_EQ(parse_arguments({"list-suggestions", "--data-dir", "/x"})->command, Command::list_suggestions);
    EXPECT_EQ(parse_arguments({"--help"})->command, Command::help);
}

// The reserve is a number of bytes or a share of the disk, one or the other;
// 0 in either form keeps none.
TEST(Options, DiskReserveTable)
{
    // Without the flag both parts are set, 64 MiB and 2 percent. Giving either form clears the
    // other, so "5%" leaves 0 bytes and "1048576" leaves 0 percent. The byte limit is 2^60
    // inclusive: 1152921504606846976 passes and one more is refused. Signs, fractions, units and
    // inner blanks are refused, as is a share of 100%.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::int64_t bytes;
        int percent;
    } cases[] = {
        {{}, true, 64 << 20, 2},
        {{"--disk-reserve", "0"}, true, 0, 0},
        {{"--disk-reserve", "0%"}, true, 0, 0},
        {{"--disk-reserve", "1048576"}, true, 1048576, 0},
        {{"--disk-reserve=1152921504606846976"}, true, 1LL << 60, 0},
        {{"--disk-reserve", "5%"}, true, 0, 5},
        {{"--disk-reserve", "99%"}, true, 0, 99},
        {{"--disk-reserve", "100%"}, false, 0, 0},
        {{"--disk-reserve", "1152921504606846977"}, false, 0, 0},
        {{"--disk-reserve", "-1"}, false, 0, 0},
        {{"--disk-reserve", "+5"}, false, 0, 0},
        {{"--disk-reserve", ""}, false, 0, 0},
        {{"--disk-reserve", "%"}, false, 0, 0},
        {{"--disk-reserve", "5.5%"}, false, 0, 0},
        {{"--disk-reserve", "5 %"}, false, 0, 0},
        {{"--disk-reserve", "5%%"}, false, 0, 0},
        {{"--disk-reserve", "64MiB"}, false, 0, 0},
        {{"--disk-reserve"}, false, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string label = c.args.empty() ? "(default)" : c.args.back();
        auto parsed = parse_arguments(c.args);
        ASSERT_EQ(parsed.ok(), c.ok) << label << (parsed ? "" : ": " + parsed.error());
        if (c.ok) {
            EXPECT_EQ(parsed->options.disk_reserve_bytes, c.bytes) << label;
            EXPECT_EQ(parsed->options.disk_reserve_percent, c.percent) << label;
        } else if (c.args.size() == 2) {
            // The message quotes the value that was refused, so it can be built only for rows that
            // have one. The row holding the bare flag is left to the ok check above.
            EXPECT_EQ(parsed.error(), "--disk-reserve wants a number of bytes from 0 to 1152921504606846976 or a "
                                      "share of the disk from 0% to 99%, not \""
                                          + c.args[1] + "\"")
                << label;
        }
    }
    // The file's share gives way to bytes on the command line, whole.
    ConfigFile file("disk-reserve = 10%\n");
    auto overridden = parse_arguments({"--config", file.path, "--disk-reserve", "4096"});
    ASSERT_TRUE(overridden.ok()) << overridden.error();
    EXPECT_EQ(overridden->options.disk_reserve_bytes, 4096);
    EXPECT_EQ(overridden->options.disk_reserve_percent, 0);
}

// What the reserve keeps free on a file system of a given size: the larger
// of its two parts, without overflowing on the largest sizes.
TEST(Options, DiskReserveIsTheLargerPart)
{
    // Sizes are written in MiB so that the rows can be worked out by hand. For the default pair, 2
    // percent of 1024 MiB is about 20 MiB, so the fixed 64 MiB wins; of 10000 MiB it is 200 MiB,
    // so the share wins.
    constexpr std::uint64_t mib = 1u << 20;
    // The largest 64-bit size. Multiplying it by 99 before dividing by 100 would not fit in 64
    // bits, so the row that uses it fails for a plain product. Nearby rows fix the rounding, where
    // 1 percent of 99 bytes is 0, and show that the byte part is not cut down to the size of the
    // disk.
    constexpr std::uint64_t largest = ~std::uint64_t {0};
    const struct {
        DiskReserve reserve;
        std::uint64_t size;
        std::uint64_t kept;
    } cases[] = {
        {{64 << 20, 2}, 1024 * mib, 64 * mib},
        {{64 << 20, 2}, 10000 * mib, 200 * mib},
        {{0, 25}, 4 * mib, mib},
        {{1, 0}, 4 * mib, 1},
        {{0, 0}, 4 * mib, 0},
        {{0, 1}, 99, 0},
        {{0, 99}, largest, 18262276632972456098u}, // (2^64 - 1) * 99 / 100
        {{1LL << 60, 0}, 0, std::uint64_t {1} << 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reserved_bytes(c.reserve, c.size), c.kept)
            << c.reserve.bytes << " bytes, " << c.reserve.percent << "% of " << c.size;
}

// Every field that a flag can set, as text, so that two parses compare whole.
std::string describe(const Invocation& v)
{
    // The bars keep neighbouring numbers apart: without them 1 followed by 23 would read the same
    // as 12 followed by 3, and two different parses could compare equal. A new option must be
    // added here as well, or the round trip below stops at its check that each case changes
    // something.
    const Options& o = v.options;
    std::ostringstream out;
    out << static_cast<int>(v.command) << '|' << o.host << '|' << o.port << '|' << o.public_url << '|' << o.data_dir
        << '|' << o.database << '|' << o.images_dir << '|' << o.app_origin << '|' << o.max_image_bytes << '|'
        << o.max_form_bytes << '|' << o.read_timeout_seconds << '|' << o.write_timeout_seconds << '|' << o.threads
        << '|' << o.login_attempts << '|' << o.login_window_seconds << '|' << o.quiet << '|'
        << o.request_timeout_seconds << '|' << o.max_header_bytes << '|' << o.max_headers << '|'
        << o.max_connections_per_address << '|' << o.min_body_rate << '|';
    // Each proxy ends with a comma, so the text shows their number and order too, not only their
    // characters.
    for (const auto& p : o.trusted_proxies)
        out << p << ',';
    out << '|' << o.invite_only << '|' << o.uploads_per_minute << '|' << o.daily_uploads << '|' << o.daily_upload_bytes
        << '|' << o.max_storage_bytes << '|' << o.disk_reserve_bytes << '|' << o.disk_reserve_percent << '|'
        << o.max_png_side << '|' << o.max_decoded_bytes << '|' << o.retention_days << '|' << o.registrations_per_address
        << '|' << o.registrations_per_hour << '|' << v.client << '|' << v.image_id << '|' << v.since << '|' << v.before
        << '|' << v.older_than_days;
    return out.str();
}

// Each flag with a value other than its default; a switch has no value.
struct FlagCase {
    const char* flag;
    // Null marks a switch. The tests below then pass the flag alone and write true, yes or false
    // in the file.
    const char* value;
};
// Shared by the round trip through the file and by the reload test, so a new option needs a row
// here. A value must differ from the default, or the round trip rejects the row. Some values are
// awkward on purpose: paths with a blank inside, and a database URI with its own equals sign,
// which must survive being split into key and value.
const FlagCase every_flag[] = {
    {"--listen", "[::1]:9123"},
    {"--public-url", "https://share.example.com/base"},
    {"--data-dir", "/srv/lumivora data"},
    {"--database", "postgresql://lumivora@db.example.com:5433/share?sslmode=verify-full"},
    {"--images-dir", "/mnt/shared/lumivora images"},
    {"--app-origin", "https://app.example.com"},
    {"--max-image-bytes", "2048"},
    {"--max-form-bytes", "4096"},
    {"--read-timeout", "11"},
    {"--write-timeout", "31"},
    {"--threads", "7"},
    {"--login-attempts", "9"},
    {"--login-window", "60"},
    {"--request-timeout", "12"},
    {"--max-header-bytes", "2048"},
    {"--max-headers", "50"},
    {"--max-connections-per-address", "3"},
    {"--min-body-rate", "100"},
    {"--trusted-proxy", "10.0.0.0/8,::1"},
    {"--invite-only", nullptr},
    {"--uploads-per-minute", "3"},
    {"--daily-uploads", "4"},
    {"--daily-upload-bytes", "5000"},
    {"--max-storage-bytes", "6000"},
    {"--disk-reserve", "5%"},
    {"--max-png-side", "800"},
    {"--max-decoded-bytes", "9000"},
    {"--retention-days", "14"},
    {"--registrations-per-address", "2"},
    {"--registrations-per-hour", "20"},
    {"--quiet", nullptr},
    {"--client", "0f8fad5b-d9cb-469f-a165-70867728950e"},
    {"--since", "2026-12-01"},
    {"--until", "2026-12-31"},
    {"--older-than-days", "30"},
};

TEST(ConfigFile, EveryFlagRoundTripsThroughTheFile)
{
    // The baseline that each flag must move away from. It also serves as the expected result for a
    // switch that the file turns off.
    const std::string defaults = describe(*parse_arguments({}));
    for (const FlagCase& c : every_flag) {
        std::vector<std::string> args = {c.flag};
        if (c.value)
            args.push_back(c.value);
        auto direct = parse_arguments(args);
        ASSERT_TRUE(direct.ok()) << c.flag << ": " << direct.error();
        // Guards the comparisons that follow. If a value equalled the default, a file whose key
        // was ignored would still give the same text and the case would prove nothing.
        ASSERT_NE(describe(*direct), defaults) << c.flag << ": the case must change something";

        // A key in the file is the flag without its two dashes: --read-timeout becomes
        // read-timeout.
        const std::string key = std::string(c.flag).substr(2);
        // The comment line, the blank line and the spaces around key and value are there to be
        // skipped. Were the trailing spaces kept, the text would differ from the direct parse.
        ConfigFile file("# written by the test\n\n  " + key + " = " + (c.value ? c.value : "true") + "  \n");
        auto through_file = parse_arguments({"--config", file.path});
        ASSERT_TRUE(through_file.ok()) << c.flag << ": " << through_file.error();
        EXPECT_EQ(describe(*through_file), describe(*direct)) << c.flag;

        // The same, quoted, and with the inline form of --config.
        ConfigFile quoted(key + "=\"" + (c.value ? c.value : "yes") + "\"\n");
        auto inline_form = parse_arguments({"--config=" + quoted.path});
        ASSERT_TRUE(inline_form.ok()) << c.flag << ": " << inline_form.error();
        EXPECT_EQ(describe(*inline_form), describe(*direct)) << c.flag;

        // A switch on the command line can only be turned on, but the file may also say false.
        // That must equal not naming the switch at all, hence the comparison with the defaults.
        if (!c.value) {
            ConfigFile off(key + " = false\n");
            auto switched_off = parse_arguments({"--config", off.path});
            ASSERT_TRUE(switched_off.ok()) << c.flag;
            EXPECT_EQ(describe(*switched_off), defaults) << c.flag;
        }
    }

    // Every flag that --help lists is in the table, so a new flag without a
    // key fails here.
    std::set<std::string> covered;
    for (const FlagCase& c : every_flag)
        covered.insert(c.flag);
    const std::string help = usage();
    // Matches a flag only at the start of a help line, after a line break and exactly two spaces,
    // so flags mentioned inside a description are not picked up. The parentheses capture the flag
    // without the indentation.
    const std::regex listed(R"(\n  (--[a-z-]+))");
    std::size_t listed_flags = 0;
    for (std::sregex_iterator it(help.begin(), help.end(), listed), end; it != end; ++it) {
        const std::string flag = (*it)[1];
        // These three have no row in the table. The file refuses help and config as unknown keys,
        // and none of them is a setting.
        if (flag == "--help" || flag == "--version" || flag == "--config")
            continue;
        ++listed_flags;
        EXPECT_TRUE(covered.count(flag)) << flag << " has no case in the round trip";
    }
    // Without a minimum, a change in the layout of the help text could leave the pattern matching
    // nothing, and the loop above would pass without checking one flag.
    EXPECT_GE(listed_flags, 27u) << help;
}

TEST(ConfigFile, CommandLineOverridesTheFile)
{
    // Covers the kinds of setting that merge differently: single values, a switch, and
    // trusted-proxy, which may be repeated. Within the file its two lines add up to a list of two,
    // in order.
    ConfigFile file("listen = 127.0.0.1:9000\n"
                    "threads = 4\n"
                    "trusted-proxy = 10.0.0.1\n"
                    "trusted-proxy = 10.0.0.2\n"
                    "public-url = https://from.file\n"
                    "quiet = true\n");
    auto only_file = parse_arguments({"--config", file.path});
    ASSERT_TRUE(only_file.ok()) << only_file.error();
    EXPECT_EQ(only_file->options.port, 9000);
    EXPECT_EQ(only_file->options.threads, 4);
    EXPECT_EQ(only_file->options.trusted_proxies, (std::vector<std::string> {"10.0.0.1", "10.0.0.2"}));
    EXPECT_TRUE(only_file->options.quiet);

    // Flags before and after --config, separate and inline values.
    auto both = parse_arguments({"--threads", "8", "--config", file.path, "--trusted-proxy=192.168.0.0/16",
                                 "--public-url", "https://from.flag/"});
    ASSERT_TRUE(both.ok()) << both.error();
    // --threads stands ahead of --config on that command line and still wins. Precedence depends
    // on where a value comes from, not on its position.
    EXPECT_EQ(both->options.threads, 8);
    EXPECT_EQ(both->options.port, 9000) << "what the command line leaves alone comes from the file";
    EXPECT_EQ(both->options.trusted_proxies, (std::vector<std::string> {"192.168.0.0/16"}))
        << "a repeatable flag on the command line replaces the file's list";
    // The winning value is brought to normal form like any other, so the slash at its end is gone.
    EXPECT_EQ(both->options.public_url, "https://from.flag");
    EXPECT_TRUE(both->options.quiet);

    // An operator command keeps its identifier ahead of the file's settings.
    const std::string client = "0f8fad5b-d9cb-469f-a165-70867728950e";
    ConfigFile data("data-dir = /srv/lumivora\n");
    // Settings read from the file must not end up where the operand is expected: after the file is
    // taken in, the identifier still has to follow "allow".
    auto allowed = parse_arguments({"allow", client, "--config", data.path});
    ASSERT_TRUE(allowed.ok()) << allowed.error();
    EXPECT_EQ(allowed->command, Command::allow);
    EXPECT_EQ(allowed->client, client);
    EXPECT_EQ(allowed->options.data_dir, "/srv/lumivora");
}

TEST(ConfigFile, MistakesNameTheFileAndLine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"threads = 4\nbogus = 1\n", "f.conf:2: unknown key \"bogus\""},
        {"# fine\nthreads 4\n", "f.conf:2: expected key = value"},
        {"threads = 0\n", "f.conf:1: --threads"},
        {"listen = localhost:80\n", "f.conf:1: --listen wants an IP address"},
        {"quiet = maybe\n", "f.conf:1: quiet wants true or false"},
        {"help = true\n", "f.conf:1: unknown key \"help\""},
        {"config = other.conf\n", "f.conf:1: unknown key \"config\""},
        {"public-url = ftp://x\n", "f.conf:1: --public-url must start with http"},
        {"\n\n\nsince = 2026-13-01\n", "f.conf:4: --since wants a date"},
        {"disk-reserve = 64 MiB\n", "f.conf:1: --disk-reserve wants a number of bytes"},
    };
    for (const auto& [text, error] : cases) {
        // Takes the text and a name for it, so these cases need no file on disk and the expected
        // prefix is a fixed "f.conf".
        auto parsed = config_arguments(text, "f.conf");
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().find(error), std::string::npos) << text << " -> " << parsed.error();
    }
    auto missing = parse_arguments({"--config", "/nonexistent/lumivora.conf"});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("/nonexistent/lumivora.conf"), std::string::npos) << missing.error();
    EXPECT_FALSE(parse_arguments({"--config"}).ok());
    ConfigFile file("threads = 4\n");
    // Giving --config twice is refused even when both name the same readable file.
    EXPECT_FALSE(parse_arguments({"--config", file.path, "--config", file.path}).ok());
    // Help and the version need no readable settings.
    EXPECT_EQ(parse_arguments({"--config", "/nonexistent/x.conf", "--version"})->command, Command::version);
}

// Appends bytes behind the last chunk, where no PNG chunk framing covers them.
std::string with_trailing(std::string png, const std::string& extra)
{
    return png + extra;
}

std::string corrupt_byte(std::string png, std::size_t at)
{
    // Exclusive or with a mask that is not zero changes the byte whatever it was, for example 0x00
    // into 0x55. The checksum is left alone, so it no longer matches. The position must lie inside
    // the file.
    png[at] = static_cast<char>(png[at] ^ 0x55);
    return png;
}

// The checksums are right but the pixel data, a lone "x", is no compressed stream. A case that
// expects a complaint about the size or the pixel format therefore also shows that the header is
// judged before the image data.
std::string png_with_header(const std::string& ihdr)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    append_chunk(png, "IHDR", ihdr);
    append_chunk(png, "IDAT", "x");
    append_chunk(png, "IEND", "");
    return png;
}

// The file with one more chunk right after its header.
std::string with_chunk_after_header(const std::string& png, const std::string& type, const std::string& data)
{
    std::string chunk;
    append_chunk(chunk, type, data);
    // The signature takes 8 bytes and the IHDR chunk 25 (12 of framing and 13 of data), so the
    // extra chunk goes in at offset 33, ahead of the image data.
    return png.substr(0, 8 + 25) + chunk + png.substr(8 + 25);
}

// The 13 bytes of an IHDR: width and height with the high byte first, depth, color type, then
// zeros for the compression method, the filter method and no interlacing. No value is checked, so
// a caller can describe an image that may not exist.
std::string ihdr(std::uint32_t w, std::uint32_t h, char depth, char color)
{
    std::string s;
    for (std::uint32_t v : {w, h})
        for (int k = 24; k >= 0; k -= 8)
            s.push_back(static_cast<char>(v >> k));
    s += std::string {depth, color, 0, 0, 0};
    return s;
}

// Shortens the calls in the tables. The rows must carry their filter bytes, and level is the zlib
// level, where 9 packs uniform pixels tightest.
std::string png_of(std::uint32_t w, std::uint32_t h, char depth, char color, const std::string& raw, int level)
{
    return servertest::png_from_rows(w, h, depth, color, raw, level);
}

// A PNG check's verdict on a file: taken, or refused with a reason that
// holds `reason`.
struct PngCase {
    const char* label;
    std::string data;
    bool ok;
    const char* reason;
};

// A fatal failure here returns only from this helper, not from the test that called it. Callers
// therefore wrap it in ASSERT_NO_FATAL_FAILURE, which carries the stop over to the test.
void expect_png_verdicts(std::span<const PngCase> cases)
{
    for (const auto& c : cases) {
        auto result = check_png(c.data);
        // Stops at the first wrong verdict, because the next lines ask for an error that an
        // accepted file does not have.
        ASSERT_EQ(result.ok(), c.ok) << c.label << (result ? "" : ": " + result.error());
        if (!c.ok) {
            EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.label << ": " << result.error();
        }
    }
}

TEST(PngCheck, Table)
{
    // 7 x 5 at one byte a pixel gives 35 bytes of pixels once the filter bytes are left out. The
    // limits at the end of this test are chosen around that number.
    const std::string good = make_png(7, 5, 1);
    // 3 x 3 RGBA at 16 bits: 3 rows of a filter byte and 24 bytes.
    const std::string rgba16 = png_of(3, 3, 16, 6, std::string(3 * 25, '\0'), 6);
    // A header that claims 65536 x 65536 over a few bytes of pixels.
    const std::string liar = png_of(65536, 65536, 8, 0, std::string(100, '\0'), 9);
    // 5000 x 2500 RGBA of one colour: 50 MB of pixels in some 50 KB.
    const std::string bomb = png_of(5000, 2500, 8, 6, std::string(2500 * 20001, '\0'), 9);
    // Pixel data that is no compressed stream at all.
    std::string not_zlib("\x89PNG\r\n\x1a\n", 8);
    // Length and checksum are valid for this chunk, so the refusal has to come from inflating its
    // data and not from its framing.
    append_chunk(not_zlib, "IHDR", ihdr(3, 3, 8, 0));
    append_chunk(not_zlib, "IDAT", "this is not deflate data");
    append_chunk(not_zlib, "IEND", "");
    // Too few rows: the stream ends before the image does.
    const std::string short_rows = png_of(4, 4, 8, 0, std::string(2 * 5, '\0'), 6);
    // Header and end are both sound. What is wrong is only that nothing lies between them.
    std::string no_idat("\x89PNG\r\n\x1a\n", 8);
    append_chunk(no_idat, "IHDR", ihdr(1, 1, 8, 0));
    append_chunk(no_idat, "IEND", "");
    // A side of 65536 is still a number the check considers and then finds beyond its cap, while
    // 65537 and 0 are out of range outright, so the two reasons differ. The damaged byte at 8 + 25
    // + 10 is the third data byte of IDAT: 33 bytes precede the chunk and 8 more its data. Any
    // animation chunk is enough for a refusal, even one frame or a lone fcTL.
    const PngCase cases[] = {
        {"good", good, true, ""},
        {"RGBA 16-bit", rgba16, true, ""},
        {"side beyond the cap", liar, false, "pixels on a side"},
        {"inflation bomb", bomb, false, "inflation bomb"},
        {"not a compressed stream", not_zlib, false, "does not decode"},
        {"stream shorter than the image", short_rows, false, "does not decode"},
        {"bad filter type", png_of(2, 2, 8, 0, std::string("\x09\0\0\x09\0\0", 6), 6), false, "does not decode"},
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
        // Animations: a viewer decodes every frame, the check only the first.
        {"animated, 3 frames", animated_png(good, 3), false, "animated"},
        {"animated, 1 frame", animated_png(good, 1), false, "animated"},
        {"animation control alone", with_chunk_after_header(good, "acTL", std::string("\0\0\0\x02\0\0\0\0", 8)), false,
         "animated"},
        {"frame data without control", with_chunk_after_header(good, "fdAT", std::string(8, '\0')), false, "animated"},
        {"frame control alone", with_chunk_after_header(good, "fcTL", std::string(26, '\0')), false, "animated"},
    };
    // Wrapped so that a failed row ends the test here and does not run on into the checks of size
    // and limits below.
    ASSERT_NO_FATAL_FAILURE(expect_png_verdicts(cases));
    auto info = check_png(good);
    EXPECT_EQ(info->width, 7u);
    EXPECT_EQ(info->height, 5u);
    // The limits are the operator's: a smaller side or decoded size refuses
    // what the defaults take.
    PngLimits narrow;
    // One less than the width of 7, while the height of 5 would pass, so the longer side must be
    // the one that counts.
    narrow.max_side = 6;
    EXPECT_FALSE(check_png(good, narrow).ok());
    // Back to the default limits first. Otherwise the side limit of 6 would go on refusing the
    // image and hide what the decoded size does.
    narrow = PngLimits {};
    // The image decodes to 35 bytes: 34 refuses it and 35 takes it, so the limit itself is
    // allowed. The 5 filter bytes do not count, or 35 would be too few.
    narrow.max_decoded_bytes = 34;
    EXPECT_FALSE(check_png(good, narrow).ok());
    narrow.max_decoded_bytes = 35;
    EXPECT_TRUE(check_png(good, narrow).ok());
}

// A PNG from raw stored rows, the compressed stream given whole, cut into
// `pieces` IDAT chunks, with `before` and `after` chunks around them.
std::string png_from_stream(const std::string& header, const std::string& stream, int pieces = 1,
                            const std::string& before = "", const std::string& after = "")
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    append_chunk(png, "IHDR", header);
    // Goes in between the header and the first IDAT; its counterpart below follows the last IDAT.
    // Both must be whole chunks already, as chunk_of makes them, or an empty text for nothing.
    png += before;
    for (int i = 0; i < pieces; ++i) {
        // Both ends come from the same formula, so the pieces meet without a gap or overlap even
        // when the division leaves a remainder: 10 bytes in 4 pieces are cut at 0, 2, 5, 7 and 10.
        const std::size_t from = stream.size() * i / pieces, to = stream.size() * (i + 1) / pieces;
        append_chunk(png, "IDAT", stream.substr(from, to - from));
    }
    png += after;
    append_chunk(png, "IEND", "");
    return png;
}

// Packs rows into one whole zlib stream and leaves the chunks to the caller, so that a test can
// split the stream, add bytes to it or damage it first.
std::string zlib_of(const std::string& raw, int level = 6)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), level);
    packed.resize(size);
    return packed;
}

// A single chunk as text of its own, so that several can be joined with + and handed over as the
// before or after part of a file.
std::string chunk_of(const std::string& type, const std::string& data)
{
    std::string out;
    append_chunk(out, type, data);
    return out;
}

// Rows of `bytes` bytes each after a filter type byte cycling through 0..4.
std::string rows_of(std::size_t rows, std::size_t bytes, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::string raw;
    for (std::size_t y = 0; y < rows; ++y) {
        // PNG knows the filter types 0 to 4, so five rows in succession use each of them once. The
        // row number, not the random source, picks the type, which keeps the filter bytes valid
        // for any seed.
        raw.push_back(static_cast<char>(y % 5));
        // Only seven different byte values, so the rows compress well, unlike the fully random
        // pixels of make_png. The same seed gives the same rows.
        for (std::size_t x = 0; x < bytes; ++x)
            raw.push_back(static_cast<char>(random() % 7));
    }
    return raw;
}

std::string interlaced(std::uint32_t w, std::uint32_t h, char depth, char color)
{
    std::string header = ihdr(w, h, depth, color);
    // The last of the 13 header bytes is the interlace method, and 1 stands for Adam7.
    header.back() = 1;
    return header;
}

// The image data is inflated and its rows walked without libspng: what the
// header promises must be there, row by row (each Adam7 pass of its own
// width), every filter type valid, and the stream sound to its end; the
// other chunks are still judged by libspng.
TEST(PngCheck, ImageDataTable)
{
    // 9 x 9 greyscale interlaced: passes of 2x2, 1x2, 2x1, 3x2, 4x3, 4x4... rows.
    // (widths 2,1,3,2,5,4,9 over heights 2,2,1,3,2,5,4 at one byte a pixel)
    const std::uint32_t pass_w[7] = {2, 1, 3, 2, 5, 4, 9}, pass_h[7] = {2, 2, 1, 3, 2, 5, 4};
    // Rows of the seven passes one after another, each as wide as its pass. With a filter byte per
    // row that makes 6 + 4 + 4 + 9 + 12 + 25 + 40 = 100 bytes. The same image without interlacing
    // takes 9 rows of 10, or 90 bytes, which is why the case that stores it that way comes out
    // short.
    std::string adam7;
    for (int p = 0; p < 7; ++p)
        adam7 += rows_of(pass_h[p], pass_w[p], 10 + p);
    std::string adam7_bad = adam7;
    adam7_bad[adam7_bad.size() - 10] = 5;      // the filter byte of the last row of the last pass
    const std::string gray = rows_of(6, 6, 3); // 6 x 6 greyscale
    std::string gray_bad_last = gray;
    // Each row is 7 bytes, a filter byte and 6 pixels, so row 5, the last, starts at byte 35. Only
    // that row is wrong: a check that stopped early would take the image.
    gray_bad_last[5 * 7] = 7;
    std::string damaged_tail = zlib_of(gray + std::string(4000, 'x'), 1);
    damaged_tail[damaged_tail.size() - 30] ^= 0x5a; // past the rows, the stream is broken
    // Two palette entries of three bytes, black and white, as many as one bit a pixel can name.
    const std::string plte = chunk_of("PLTE", std::string("\0\0\0\xff\xff\xff", 6));
    // Rows narrower than a byte a pixel are rounded up: 13 pixels of one bit need 2 bytes. Image
    // data may be split or padded with empty IDAT chunks, but the chunks must follow each other
    // directly, so a text chunk in between is an error of position. A palette must come ahead of
    // the image data; behind it counts as missing. An unknown chunk is refused when its first
    // letter is a capital, which marks it as critical.
    const PngCase cases[] = {
        {"interlaced", png_from_stream(interlaced(9, 9, 8, 0), zlib_of(adam7)), true, ""},
        {"interlaced, bad filter in the last pass", png_from_stream(interlaced(9, 9, 8, 0), zlib_of(adam7_bad)), false,
         "filter"},
        {"interlaced rows stored as if not", png_from_stream(interlaced(9, 9, 8, 0), zlib_of(rows_of(9, 9, 1))), false,
         "does not decode"},
        {"one bit a pixel", png_from_stream(ihdr(13, 3, 1, 0), zlib_of(rows_of(3, 2, 4))), true, ""},
        {"bad filter in the last row", png_from_stream(ihdr(6, 6, 8, 0), zlib_of(gray_bad_last)), false, "filter"},
        {"split over IDAT chunks", png_from_stream(ihdr(6, 6, 8, 0), zlib_of(gray), 4), true, ""},
        {"empty IDAT chunks around",
         png_from_stream(ihdr(6, 6, 8, 0), zlib_of(gray), 1, chunk_of("IDAT", ""), chunk_of("IDAT", "")), true, ""},
        {"IDAT after another chunk",
         png_from_stream(ihdr(60, 60, 8, 0), zlib_of(rows_of(60, 60, 2)), 1, "",
                         chunk_of("tEXt", std::string("k\0v", 3)) + chunk_of("IDAT", "")),
         false, "chunk position"},
        // (large enough that libspng's cache of text, at most the file's size, holds both)
        {"text before and after",
         png_from_stream(ihdr(60, 60, 8, 0), zlib_of(rows_of(60, 60, 2)), 2, chunk_of("tEXt", std::string("a\0b", 3)),
                         chunk_of("tEXt", std::string("c\0d", 3))),
         true, ""},
        // Decoders stop at the last row; what follows it is not an error...
        {"rows beyond the image", png_from_stream(ihdr(6, 6, 8, 0), zlib_of(gray + rows_of(2, 6, 9))), true, ""},
        {"bytes after the stream", png_from_stream(ihdr(6, 6, 8, 0), zlib_of(gray) + "junk"), true, ""},
        // ...unless the stream is broken there.
        {"damage past the rows", png_from_stream(ihdr(6, 6, 8, 0), damaged_tail), false, "does not decode"},
        {"a byte short", png_from_stream(ihdr(6, 6, 8, 0), zlib_of(gray.substr(0, gray.size() - 1))), false,
         "does not decode"},
        {"palette", png_from_stream(ihdr(8, 2, 1, 3), zlib_of(std::string("\0\x0f\0\xf0", 4)), 1, plte), true, ""},
        {"palette missing", png_from_stream(ihdr(8, 2, 1, 3), zlib_of(std::string("\0\x0f\0\xf0", 4))), false, "PLTE"},
        {"palette after the image data",
         png_from_stream(ihdr(8, 2, 1, 3), zlib_of(std::string("\0\x0f\0\xf0", 4)), 1, "", plte), false, "PLTE"},
        {"unknown critical chunk", png_from_stream(ihdr(6, 6, 8, 0), zlib_of(gray), 1, chunk_of("QXYZ", "1")), false,
         "critical"},
    };
    // The rows are judged with the default limits, as in the first table, so these images must
    // stay within them.
    ASSERT_NO_FATAL_FAILURE(expect_png_verdicts(cases));
}

// Images too large to inflate at once are inflated a piece at a time, with
// the same verdicts.
TEST(PngCheck, LargeImageInPieces)
{
    const std::size_t width = 9000, height = 6000; // 54 MB of greyscale rows
    std::string raw;
    // Reserved up front because 9001 x 6000 is 54,006,000 bytes, which growing step by step would
    // copy several times.
    raw.reserve((width + 1) * height);
    for (std::size_t y = 0; y < height; ++y) {
        // The filter types run through 0 to 4 here as well. A whole row repeats one pixel value,
        // so even the fastest compression level makes the file small.
        raw.push_back(static_cast<char>(y % 5));
        raw.append(width, static_cast<char>(y * 7));
    }
    PngLimits limits;
    // Rows of a repeated byte shrink far more than ordinary pictures. The ratio limit is raised so
    // that it does not decide these cases in place of the row checks.
    limits.max_inflation_ratio = 1u << 20;
    const std::string good = png_from_stream(ihdr(width, height, 8, 0), zlib_of(raw, 1), 3);
    auto info = check_png(good, limits);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->width, width);
    // The filter byte of the very last row: 5999 rows of 9001 bytes lie ahead of it. The error
    // appears only after all the earlier pieces have been inflated and walked.
    raw[(height - 1) * (width + 1)] = 9;
    auto bad = check_png(png_from_stream(ihdr(width, height, 8, 0), zlib_of(raw, 1), 3), limits);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("filter"), std::string::npos) << bad.error();
    // A valid filter type again, so the one thing wrong in the next file is that its final byte is
    // cut off.
    raw[(height - 1) * (width + 1)] = 0;
    auto short_rows
        = check_png(png_from_stream(ihdr(width, height, 8, 0), zlib_of(raw.substr(0, raw.size() - 1), 1)), limits);
    ASSERT_FALSE(short_rows.ok());
    EXPECT_NE(short_rows.error().find("does not decode"), std::string::npos) << short_rows.error();
}

TEST(RequestStart, Table)
{
    // Small limits keep the inputs short: five header lines, 1024 bytes of head and 100000 bytes
    // of body. The body cases below sit on either side of the last one.
    FrontLimits limits;
    limits.max_head_bytes = 1024;
    limits.max_header_lines = 5;
    limits.early_body_bytes = 100;
    limits.max_body_bytes = 100000;
    const std::string many(6, 'x');
    // One header line more than the limit, without the blank line that ends a head. It is refused
    // both ways, so too many headers are noticed before the head is complete.
    std::string six_headers = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 6; ++i)
        six_headers += "X-" + std::to_string(i) + ": y\r\n";
    // Three outcomes: wait for more bytes, ready for a serving thread, or refuse with a status. A
    // declared length of 100001 is over the limit but still gives ready, as soon as the head has
    // ended and without waiting for the body. A chunked body has no declared total, so its size is
    // summed: 186a1 in hex is 100001 and is refused with 413. Status matters only for a refusal
    // and is 0 in the other rows.
    struct Case {
        const char* label;
        std::string bytes;
        HeadState::Kind kind;
        int status;
    } cases[] = {
        {"nothing yet", "", HeadState::wait, 0},
        {"half a request line", "GET /heal", HeadState::wait, 0},
        {"head without its end", "GET / HTTP/1.1\r\nHost: x\r\n", HeadState::wait, 0},
        {"whole GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::ready, 0},
        {"five headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", HeadState::ready, 0},
        {"six headers, ended", six_headers + "\r\n", HeadState::refuse, 431},
        {"six headers, not ended", six_headers, HeadState::refuse, 431},
        {"bare line feeds count", "GET / HTTP/1.1\n1\n2\n3\n4\n5\n6\n7\n", HeadState::refuse, 431},
        {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'a'), HeadState::refuse, 431},
        {"small body not yet here", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", HeadState::wait, 0},
        {"small body here", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234567890", HeadState::ready, 0},
        // A body is taken in full before a serving thread sees the request.
        {"large body begun", "POST / HTTP/1.1\r\ncontent-length: 5000\r\n\r\n" + std::string(100, 'b'), HeadState::wait,
         0},
        {"large body all here", "POST / HTTP/1.1\r\ncontent-length: 5000\r\n\r\n" + std::string(5000, 'b'),
         HeadState::ready, 0},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadState::refuse, 400},
        {"length beyond any endpoint", "POST / HTTP/1.1\r\nContent-Length: 100001\r\n\r\n", HeadState::ready, 0},
        {"chunked, ended", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", HeadState::ready,
         0},
        {"chunked, open", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", HeadState::wait, 0},
        {"expects 100-continue", "POST / HTTP/1.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
         HeadState::wait, 0},
        {"expects 100-continue beyond any endpoint",
         "POST / HTTP/1.1\r\nContent-Length: 100001\r\nExpect: 100-continue\r\n\r\n", HeadState::ready, 0},
        // Framing errors are answered as soon as they show, not at a deadline.
        {"request line without version", "GET /\r\n", HeadState::refuse, 400},
        {"empty line before the request line", "\r\nGET / HTTP/1.1\r\n\r\n", HeadState::refuse, 400},
        {"request line with two spaces", "GET  / HTTP/1.1\r\n", HeadState::refuse, 400},
        {"request line, bad version", "GET / HTTP/one\r\n", HeadState::refuse, 400},
        {"NUL in a request line still arriving", std::string("GET /a\0b", 9), HeadState::refuse, 400},
        {"bare CR inside a line", "GET / HTTP/1.1\r\nX: a\rb", HeadState::refuse, 400},
        {"bare line feed ends a line", "GET / HTTP/1.1\nHost: x\n", HeadState::refuse, 400},
        {"header without a colon", "GET / HTTP/1.1\r\nHost x\r\n", HeadState::refuse, 400},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n", HeadState::refuse, 400},
        {"folded header line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n", HeadState::refuse, 400},
        {"control byte in a value", "GET / HTTP/1.1\r\nX: a\x01\r\n", HeadState::refuse, 400},
        {"two lengths that disagree", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         HeadState::refuse, 400},
        {"two lengths that agree", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
         HeadState::ready, 0},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeadState::refuse, 400},
        {"unknown transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadState::refuse, 501},
        {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HeadState::refuse, 400},
        {"chunk size still arriving, already wrong", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1g",
         HeadState::refuse, 400},
        {"chunk size with an extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b\r\nx\r\n0\r\n\r\n",
         HeadState::ready, 0},
        {"chunk data too long", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n", HeadState::refuse,
         400},
        {"chunks beyond any endpoint", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n186a1\r\n",
         HeadState::refuse, 413},
        {"trailer after the last chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n",
         HeadState::refuse, 400},
        {"last chunk, end still arriving", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r",
         HeadState::wait, 0},
    };
    for (const auto& c : cases) {
        // First the whole input in one call, with no scan object. This is the reference that the
        // loop below has to reproduce.
        HeadState state = inspect_request_start(c.bytes, limits);
        EXPECT_EQ(state.kind, c.kind) << c.label << ": " << state.reason;
        if (c.kind == HeadState::refuse) {
            EXPECT_EQ(state.status, c.status) << c.label;
        }
        // Judged a byte at a time, with the chunk scan carried along, the
        // verdict is the same, and a request is taken only once all of it
        // is here.
        ChunkScan scan;
        // For the empty input the loop makes no call, so this default state is what gets compared,
        // and its kind has to be wait.
        HeadState last;
        std::size_t at = 0;
        for (; at < c.bytes.size(); ++at) {
            // The view grows by one byte a turn and always starts at the first byte, while scan
            // keeps what was learned about the chunks between calls. It must belong to this input
            // alone, which is why it is created anew for each case.
            last = inspect_request_start(std::string_view(c.bytes).substr(0, at + 1), limits, &scan);
            if (last.kind != HeadState::wait)
                break;
        }
        EXPECT_EQ(last.kind, c.kind) << c.label << " (a byte at a time)";
        if (c.kind == HeadState::ready) {
            // When the loop breaks, at is the index of the byte that settled the matter, so at + 1
            // bytes had been seen. For ready that has to be all of them. A refusal may come
            // sooner, so its position is not checked.
            EXPECT_EQ(at + 1, c.bytes.size()) << c.label << ": taken before the last byte";
        }
    }
}

TEST(RequestStart, ExpectContinueIsAnsweredByTheFront)
{
    FrontLimits limits;
    limits.max_body_bytes = 100000;
    // The head is complete and announces 3 bytes that have not come. Such a client holds its body
    // back until it is told to go on, so the state must ask for more and also for the interim
    // answer.
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    HeadState waiting = inspect_request_start(head, limits);
    EXPECT_EQ(waiting.kind, HeadState::wait);
    EXPECT_TRUE(waiting.send_continue);
    // The state points at the whole header line, its line end included, so cutting that range out
    // of the head leaves well-formed headers.
    EXPECT_EQ(head.substr(waiting.expect_at, waiting.expect_length), "Expect: 100-continue\r\n");
    HeadState done = inspect_request_start(head + "abc", limits);
    EXPECT_EQ(done.kind, HeadState::ready);
    // The body has arrived in full, so there is nothing left to invite the client to send.
    EXPECT_FALSE(done.send_continue);
    EXPECT_EQ(done.head_bytes, head.size());
    // The total size of the request, head and body together, is known from the length header.
    EXPECT_EQ(done.wanted, head.size() + 3);
}

TEST(ClientAddress, Table)
{
    // An entry may be one address, a network, or several of them separated by commas. This set
    // holds one address and two networks.
    auto proxies = AddressSet::parse({"127.0.0.1", "10.0.0.0/8,fd00::/8"});
    ASSERT_TRUE(proxies.ok()) << proxies.error();
    const AddressSet none;
    struct Case {
        const char* label;
        std::string peer;
        std::vector<std::string> forwarded;
        std::vector<std::string> xff;
        const AddressSet* trusted;
        std::string expected;
    } cases[] = {
        {"no proxies: header ignored", "127.0.0.1", {}, {"203.0.113.9"}, &none, "127.0.0.1"},
        {"untrusted peer: header ignored", "198.51.100.4", {}, {"203.0.113.9"}, &*proxies, "198.51.100.4"},
        {"trusted proxy, X-Forwarded-For", "127.0.0.1", {}, {"203.0.113.9"}, &*proxies, "203.0.113.9"},
        {"spoofed left part is skipped", "127.0.0.1", {}, {"1.2.3.4, 203.0.113.9"}, &*proxies, "203.0.113.9"},
        {"chain through trusted hops", "127.0.0.1", {}, {"203.0.113.9, 10.1.2.3"}, &*proxies, "203.0.113.9"},
        {"several header lines", "127.0.0.1", {}, {"203.0.113.9", "10.1.2.3"}, &*proxies, "203.0.113.9"},
        {"Forwarded wins", "127.0.0.1", {"for=192.0.2.60;proto=https"}, {"203.0.113.9"}, &*proxies, "192.0.2.60"},
        {"Forwarded, quoted IPv6 with port",
         "127.0.0.1",
         {"for=\"[2001:db8::17]:4711\""},
         {},
         &*proxies,
         "2001:db8::17"},
        {"Forwarded, IPv4 with port", "10.0.0.1", {"For=192.0.2.60:8080"}, {}, &*proxies, "192.0.2.60"},
        {"unreadable hop stops at the proxy", "127.0.0.1", {}, {"unknown"}, &*proxies, "127.0.0.1"},
        {"hidden Forwarded hop", "127.0.0.1", {"for=_hidden"}, {}, &*proxies, "127.0.0.1"},
        {"no header from a proxy", "127.0.0.1", {}, {}, &*proxies, "127.0.0.1"},
        {"IPv6 proxy network", "fd00::5", {}, {"2001:db8::1"}, &*proxies, "2001:db8::1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client_address(c.peer, c.forwarded, c.xff, *c.trusted), c.expected) << c.label;

    // Prefixes longer than the address (33 for IPv4, 129 for IPv6), an empty or non-numeric prefix
    // and host names must all fail. A typing mistake in this list would otherwise change whose
    // headers are believed.
    for (const char* bad : {"10.0.0.0/33", "example.org", "10.0.0.0/", "::1/129", "1.2.3.4/x"})
        EXPECT_FALSE(AddressSet::parse({bad}).ok()) << bad;
    // Brackets and port are dropped, and an IPv4 address written in IPv6 form becomes plain IPv4.
    // Without that, one client could appear under two spellings.
    EXPECT_EQ(canonical_address("[::ffff:192.0.2.1]:80"), "192.0.2.1");
    EXPECT_EQ(canonical_address("2001:DB8::1"), "2001:db8::1");

    // Per-address limits count an IPv6 subscriber's whole /64 as one.
    const std::pair<const char*, const char*> keys[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::1", "::/64"},
    };
    // IPv4 addresses are counted one by one, including those that arrive in their IPv6 form. Of an
    // IPv6 address only the first four groups remain.
    for (const auto& [address, key] : keys)
        EXPECT_EQ(limit_key(address), key) << address;
    // The networks differ in the fourth group, the last one that belongs to a /64, so they must
    // not share a limit.
    EXPECT_NE(limit_key("2001:db8:1:2::1"), limit_key("2001:db8:1:3::1"));
}

TEST(ContentTypes, Table)
{
    // The expected boundary, or none when the type is not multipart/form-data or has no usable
    // boundary. Type and parameter names match in any case and other parameters may come first or
    // last. A quoted value loses its quotes and may then hold blanks and colons. An empty boundary
    // and a missing closing quote both give none.
    struct Case {
        const char* type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; Boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data;boundary=------------------------d74496d66958873e",
         "------------------------d74496d66958873e"},
        {"multipart/form-data; charset=utf-8; boundary=x", "x"},
        {"MULTIPART/FORM-DATA; BOUNDARY=aaa", "aaa"},
        {"multipart/form-data; boundary=aaa; charset=utf-8", "aaa"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"unterminated", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(multipart_boundary(c.type), c.boundary) << c.type;
    // Parameters are cut off and the rest is put in lower case, so callers can compare it with a
    // fixed text.
    EXPECT_EQ(media_type("Application/JSON; charset=utf-8"), "application/json");
}

TEST(Text, Utf8Table)
{
    // The length counts characters, not bytes: the third row has 5 bytes and 3 characters, and the
    // fourth is one character of 4 bytes. Invalid input gives no length at all, which keeps it
    // apart from an empty text of length 0.
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"", 0u},
        {"plain", 5u},
        {"\xc3\xa9t\xc3\xa9", 3u},
        {"\xf0\x9f\x93\xb8", 1u},
        {"\xc3", std::nullopt},
        {"\xc0\xaf", std::nullopt},         // overlong '/'
        {"\xed\xa0\x80", std::nullopt},     // surrogate
        {"\xf4\x90\x80\x80", std::nullopt}, // beyond U+10FFFF
        {"\xff", std::nullopt},
    };
    for (const auto& [text, length] : cases)
        EXPECT_EQ(utf8_length(text), length) << text;

    // A plausibility check only: one @ with something before it, a domain with a dot inside and
    // not at its end, and no blanks.
    EXPECT_TRUE(looks_like_email("bob@example.com"));
    for (const char* bad :
         {"bob", "@example.com", "bob@", "bob@example", "bob@@example.com", "b ob@example.com", "bob@example.com."})
        EXPECT_FALSE(looks_like_email(bad)) << bad;
    // The second argument says whether line breaks and tabs are allowed. A NUL stays forbidden
    // even then. The explicit length is needed, because the text would otherwise end at the NUL
    // and the test would see only "a".
    EXPECT_TRUE(has_control_characters(std::string("a\0b", 3), true));
    EXPECT_FALSE(has_control_characters("line\r\nline\tx", true));
    EXPECT_TRUE(has_control_characters("line\nline", false));
}

TEST(Text, TrimTable)
{
    struct Case {
        const char* text;
        const char* blanks;
        const char* trimmed;
    };
    // The second field is the set of characters to strip and replaces the usual one: a carriage
    // return stays with spaces and tabs alone and goes once it is named. Only the ends are
    // touched, so "a b" keeps its blank, and a text made of nothing but blanks becomes empty.
    const Case cases[] = {
        {"", " \t", ""},
        {" \t ", " \t", ""},
        {"a", " \t", "a"},
        {" \ta b\t ", " \t", "a b"},
        {"value\r", " \t", "value\r"},
        {" value \r", " \t\r", "value"},
        {"\r\n", " \t\r", "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
    EXPECT_EQ(trim("  spaces and tabs\t"), "spaces and tabs") << "blanks are spaces and tabs unless named";
}

TEST(Text, EscapedAndQuotedTable)
{
    struct Case {
        std::string text;
        std::string escaped;
        std::string quoted;
    };
    // Bytes that could break a log line or drive a terminal become \x and two hex digits. A
    // backslash is doubled in both forms, or a text that really contains \x00 could not be told
    // from an escaped NUL. A double quote is escaped only in the quoted form, where it would end
    // the text. Of a broken sequence each byte is shown separately, so "\xe2\x82" gives two
    // escapes.
    const Case cases[] = {
        {"plain text", "plain text", "\"plain text\""},
        {std::string("a\0b", 3), "a\\x00b", "\"a\\x00b\""},
        {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09", "\"line\\x0abreak\\x0d\\x09\""},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f", "\"\\x1b[31mred\\x7f\""},
        {"back\\slash \"quote\"", "back\\\\slash \"quote\"", "\"back\\\\slash \\\"quote\\\"\""},
        // Valid UTF-8 stays readable; a broken or overlong sequence does not pass.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb8",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb8\""},
        {"cut \xe2\x82", "cut \\xe2\\x82", "\"cut \\xe2\\x82\""},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf", "\"overlong \\xc0\\xaf\""},
        {"lone \x80", "lone \\x80", "\"lone \\x80\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped(c.text), c.escaped) << c.quoted;
        EXPECT_EQ(in_quotes(c.text), c.quoted);
    }
}

TEST(Text, Rfc3339UtcTable)
{
    using std::chrono::milliseconds;
    // Times are milliseconds since 1970, and the fraction keeps three digits, so 5 ms prints as
    // .005. The pair around 1796083200 seconds checks that one millisecond less moves second, day
    // and month back together.
    const std::pair<long long, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1796083200LL * 1000 + 5, "2026-12-01T00:00:00.005Z"},
        {1796083200LL * 1000 - 1, "2026-11-30T23:59:59.999Z"},
        {951782400LL * 1000 + 123, "2000-02-29T00:00:00.123Z"}, // leap day
        {4102444799LL * 1000 + 999, "2099-12-31T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"}, // before the epoch rounds down, not towards zero
        {-1000, "1969-12-31T23:59:59.000Z"},
    };
    // Builds the time point directly from the number, so the result does not depend on when or in
    // which time zone the test runs.
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(milliseconds(ms))), text) << ms;
}

TEST(Identifiers, FormsAndRandomness)
{
    // Set up first and required to succeed, since the identifiers and digests below are made with
    // it.
    ASSERT_TRUE(init_crypto());
    EXPECT_TRUE(is_client_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
    // Only the lower-case form with dashes passes. Capitals, braces, missing dashes, a digit too
    // few and a letter beyond f are refused, so one client has one spelling, and a path cannot
    // pass as an identifier.
    for (const char* bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
                            "../../etc/passwd", "0f8fad5b-d9cb-469f-a165-70867728950g", ""})
        EXPECT_FALSE(is_client_uuid(bad)) << bad;
    std::set<std::string> seen;
    // Each identifier must pass the server's own form check, and the set drops duplicates, so a
    // single repeat among the thousand would leave fewer than 1000 entries.
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_random_id();
        ASSERT_TRUE(is_random_id(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_NE(secret_digest("a"), secret_digest("b"));
    // The digest has a fixed length of 64 characters, whatever the length of its input.
    EXPECT_EQ(secret_digest("a").size(), 64u);
    // Lengths from 0 to 6 go through each kind of padding twice or more. The last input has a NUL
    // and a byte above 0x7f, which go wrong if the text ends at the NUL or bytes are taken as
    // signed. The expected value comes from the tests' own encoder, not from the code being
    // tested.
    for (const std::string& s :
         std::vector<std::string> {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64(s), servertest::base64_encode(s)) << s;
}

TEST(AttemptLimiter, SlidingWindow)
{
    // Three attempts in 60 seconds, and a cap of 4 on how much is remembered. Times are passed in
    // by the test, so it does not sleep and the waits come out exact.
    AttemptLimiter limiter(3, std::chrono::seconds(60), 4);
    auto t0 = AttemptLimiter::Clock::time_point {} + std::chrono::hours(1);
    using std::chrono::seconds;
    // Asking does not count as an attempt; only add does. The third question still gets 0, because
    // just two attempts are on record by then.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.wait_for("a", t0 + seconds(i)).count(), 0) << i;
        limiter.add("a", t0 + seconds(i));
    }
    // Attempts stand at 0, 1 and 2 seconds. The oldest leaves the window at 60, so at 3 seconds
    // the wait is 57. Another key is not affected.
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(3)), seconds(57));
    EXPECT_EQ(limiter.wait_for("b", t0 + seconds(3)).count(), 0);
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(60)).count(), 0); // the first attempt has left the window
    limiter.clear("a");
    // After clear nothing is held against the key, as for one that has not been seen.
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(4)).count(), 0);
    // Bounded memory: many keys do not grow it past its cap, and it keeps working.
    for (int i = 0; i < 100; ++i)
        limiter.add("k" + std::to_string(i), t0);
    // The hundred keys before this far exceed the cap of 4. A new key must still be recorded and
    // reach its limit, so making room must not drop the attempts just added.
    for (int i = 0; i < 3; ++i)
        limiter.add("z", t0);
    EXPECT_GT(limiter.wait_for("z", t0).count(), 0);
}

TEST(AttemptLimiter, NewBoundsApplyToRecordedAttempts)
{
    // The bounds change on a live limiter, as a reload of the settings would do, and the attempts
    // recorded so far must stay.
    AttemptLimiter limiter(3, std::chrono::seconds(60));
    auto t0 = AttemptLimiter::Clock::time_point {} + std::chrono::hours(1);
    using std::chrono::seconds;
    limiter.add("a", t0);
    limiter.add("a", t0 + seconds(1));
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(2)).count(), 0);
    limiter.set_limit(2, seconds(60));
    // The attempts are at 0 and 1 seconds. With a bound of two the older one must leave first, at
    // 60, so at 2 seconds the wait is 58.
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(2)), seconds(58)) << "two recorded attempts fill a bound of two";
    limiter.set_limit(2, seconds(10));
    // The older attempt now leaves at 10 seconds, so 8 remain. The window is measured from when an
    // attempt was made, not from when the bounds changed.
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(2)), seconds(8)) << "a shorter window frees them sooner";
    limiter.set_limit(5, seconds(10));
    EXPECT_EQ(limiter.wait_for("a", t0 + seconds(2)).count(), 0);
}

TEST(Options, ReloadTakesOverOnlyWhatCanChangeWhileServing)
{
    // Uses EXPECT because ASSERT needs a function that returns nothing. If parsing fails, the
    // error is reported and default options are returned, so the test goes on without reading a
    // missing value.
    auto parsed = [](std::vector<std::string> args) {
        auto invocation = parse_arguments(args);
        EXPECT_TRUE(invocation) << (invocation ? "" : invocation.error());
        return invocation ? invocation->options : Options {};
    };
    // The settings the server is taken to be running with. They differ from the defaults in port,
    // folder and upload rate, so a reload that fell back to the defaults would show.
    const Options running = parsed({"--listen", "127.0.0.1:5000", "--data-dir", "/srv/a", "--uploads-per-minute", "7"});
    // The next command line, then the keys taken over and the keys that wait for a restart. Both
    // lists are compared in order, which is the settings' own order and not that of the command
    // line: --quiet comes third from the front among the changes but stands last in the list. A
    // setting that is the same on both sides must appear in neither.
    struct Case {
        std::vector<std::string> next;
        std::vector<std::string> changed;
        std::vector<std::string> need_restart;
    } cases[] = {
        {{"--listen", "127.0.0.1:5000", "--data-dir", "/srv/a", "--uploads-per-minute", "7"}, {}, {}},
        {{"--listen", "127.0.0.1:5000", "--data-dir", "/srv/a", "--uploads-per-minute", "9", "--quiet", "--public-url",
          "https://x.example", "--trusted-proxy", "10.0.0.0/8", "--max-png-side", "99"},
         {"public-url", "trusted-proxy", "uploads-per-minute", "max-png-side", "quiet"},
         {}},
        {{"--listen", "127.0.0.1:5001", "--data-dir", "/srv/b", "--uploads-per-minute", "7", "--threads", "4",
          "--read-timeout", "3", "--max-image-bytes", "4096", "--max-form-bytes", "4096"},
         {},
         {"listen", "data-dir", "threads", "read-timeout", "max-image-bytes", "max-form-bytes"}},
        // Both at once: the reloadable part is taken, the rest waits.
        {{"--listen", "[::1]:5000", "--data-dir", "/srv/a", "--uploads-per-minute", "7", "--invite-only",
          "--retention-days", "30", "--login-attempts", "2", "--daily-upload-bytes", "5"},
         {"invite-only", "login-attempts", "daily-upload-bytes", "retention-days"},
         {"listen"}},
    };
    for (const Case& c : cases) {
        const Options next = parsed(c.next);
        // Returns the mixed options as well as the two lists, so the lists can be checked against
        // what the options really hold.
        Reload reload = reload_settings(running, next);
        EXPECT_EQ(reload.changed, c.changed) << c.next.size();
        EXPECT_EQ(reload.need_restart, c.need_restart) << c.next.size();
        // Restart-only settings keep their running values; the rest is the new file's.
        EXPECT_EQ(reload.options.host, running.host);
        // Host and port are one key, listen, but two fields, and both must keep their running
        // values.
        EXPECT_EQ(reload.options.port, running.port);
        EXPECT_EQ(reload.options.data_dir, running.data_dir);
        EXPECT_EQ(reload.options.threads, running.threads);
        EXPECT_EQ(reload.options.max_image_bytes, running.max_image_bytes);
        // Compared with the next settings in each row, also where the value did not change and
        // both sides are equal.
        EXPECT_EQ(reload.options.uploads_per_minute, next.uploads_per_minute);
        EXPECT_EQ(reload.options.public_url, next.public_url);
        EXPECT_EQ(reload.options.trusted_proxies, next.trusted_proxies);
        EXPECT_EQ(reload.options.invite_only, next.invite_only);
        EXPECT_EQ(reload.options.quiet, next.quiet);
        EXPECT_EQ(reload.options.retention_days, next.retention_days);
    }
}

TEST(Options, EveryServingFlagReloadsUnderItsOwnKey)
{
    // What the listening socket, the storage, the thread pool and the
    // connection layer were set up with at start.
    const std::set<std::string> at_start = {"listen",
                                            "data-dir",
                                            "database",
                                            "images-dir",
                                            "threads",
                                            "read-timeout",
                                            "write-timeout",
                                            "request-timeout",
                                            "max-header-bytes",
                                            "max-headers",
                                            "max-connections-per-address",
                                            "min-body-rate",
                                            "max-image-bytes",
                                            "max-form-bytes"};
    // The operator commands' flags set no serving setting.
    const std::set<std::string> not_serving = {"client", "since", "until", "older-than-days"};
    // Each case is a reload from the defaults to a command line with one flag, so exactly one key
    // can be expected in the answer.
    const Options defaults = parse_arguments({})->options;
    // describe takes a whole invocation, so options are wrapped in an otherwise empty one. Its
    // other fields are then equal on both sides and only the options are compared.
    Invocation unchanged;
    unchanged.options = defaults;
    for (const FlagCase& c : every_flag) {
        std::vector<std::string> args = {c.flag};
        if (c.value)
            args.push_back(c.value);
        auto parsed = parse_arguments(args);
        ASSERT_TRUE(parsed.ok()) << c.flag << ": " << parsed.error();
        // The expected key comes from the flag's own spelling. A reload that reported a setting
        // under another name would fail here.
        const std::string key = std::string(c.flag).substr(2);
        const Reload reload = reload_settings(defaults, parsed->options);
        Invocation after;
        after.options = reload.options;
        Invocation next;
        next.options = parsed->options;
        // Sorts each flag into one of three groups. A flag in neither set falls to the last branch
        // and must be reloadable, so an option that needs a restart has to be added to at_start,
        // or this test fails.
        if (not_serving.count(key)) {
            EXPECT_TRUE(reload.changed.empty() && reload.need_restart.empty()) << c.flag;
        } else if (at_start.count(key)) {
            EXPECT_TRUE(reload.changed.empty()) << c.flag;
            // Comparing the whole list, and not just looking for the key, also catches a flag that
            // reports a second setting as changed.
            EXPECT_EQ(reload.need_restart, std::vector<std::string> {key}) << c.flag;
            EXPECT_EQ(describe(after), describe(unchanged)) << c.flag << " must keep its running value";
        } else {
            EXPECT_EQ(reload.changed, std::vector<std::string> {key}) << c.flag;
            EXPECT_TRUE(reload.need_restart.empty()) << c.flag;
            EXPECT_EQ(describe(after), describe(next)) << c.flag << " must be taken over whole";
        }
    }
    // Only the port of --listen changing still counts.
    const Reload port = reload_settings(defaults, parse_arguments({"--listen", "127.0.0.1:47801"})->options);
    // The host stays at its default and only the port moves from 47800 to 47801, which must still
    // be reported, once, as listen.
    EXPECT_EQ(port.need_restart, std::vector<std::string> {"listen"});
}

// Lays out one release folder as the server expects it. Leaving out the package or passing an
// empty signature makes an incomplete release, and without notes there is no notes file.
void place(const std::string& root, const std::string& version, bool package, const std::string& signature,
           const std::string& notes = "")
{
    std::filesystem::create_directories(root + "/" + version);
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before a test scans the folder.
    if (package)
        std::ofstream(root + "/" + version + "/lumivora") << "ELF " << version;
    if (!signature.empty())
        std::ofstream(root + "/" + version + "/lumivora.minisig") << signature;
    if (!notes.empty())
        std::ofstream(root + "/" + version + "/notes.txt") << notes;
}

TEST(Releases, NewestCompleteReleaseTable)
{
    // Has the comment line that opens a minisign signature file. The row with a foreign signature
    // lacks it and is passed over.
    const std::string sig = "untrusted comment: signature from minisign secret key\nRUQ...\n";
    struct Folder {
        std::string name;
        bool package;
        std::string signature;
    };
    // The folders to create and the version that must be found, or none. Parts of a version
    // compare as numbers, so 1.8.10 is above 1.8.9, which text order would reverse. A pre-release
    // ranks above older releases and below its own release. Names such as "latest" or "v2.0.0" do
    // not count as versions, even with complete contents.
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
        // A new folder for each row, so releases from an earlier row cannot be found in a later
        // one.
        servertest::TempDir dir;
        for (const auto& f : c.folders)
            place(dir.path(), f.name, f.package, f.signature);
        auto found = newest_release(dir.path());
        // Finding no release is a normal result holding no value, not an error. The next check
        // tells the two apart before the version is read.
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
    // Several lines, with a plus sign among them, to show that the signature file is carried whole
    // and not just its key line.
    const std::string sig = "untrusted comment: x\nRWQ+abc\ntrusted comment: y\nzzz\n";
    place(dir.path(), "1.9.0", true, sig, "Faster uploads.\n");
    auto release = find_release(dir.path(), "1.9.0");
    ASSERT_TRUE(release.ok() && release->has_value());
    // Parsed back from the text, so the checks below also show that the manifest is valid JSON.
    auto manifest = nlohmann::json::parse(update_manifest(**release, "https://share.example.com"));
    EXPECT_EQ(manifest["version"], "1.9.0");
    // The notes file ends with a line break, which the manifest leaves out.
    EXPECT_EQ(manifest["notes"], "Faster uploads.");
    EXPECT_TRUE(manifest["pub_date"].is_string());
    const auto& platform = manifest["platforms"]["linux-x86_64"];
    // Built from the server's public address, the version and the file name, so a wrong public URL
    // would send the app elsewhere.
    EXPECT_EQ(platform["url"], "https://share.example.com/releases/1.9.0/lumivora");
    // The whole file in base64, its line breaks included, so decoding gives back the same bytes.
    EXPECT_EQ(platform["signature"], servertest::base64_encode(sig));
    // Names that climb out of the folder or are not full versions give no release. They are not
    // errors, so a caller can treat them like a version that was not published.
    for (const char* bad : {"../1.9.0", "1.9.0/..", "..", "1.9"}) {
        auto none = find_release(dir.path(), bad);
        ASSERT_TRUE(none.ok()) << bad;
        EXPECT_FALSE(none->has_value()) << bad;
    }
}

} // namespace

TEST(Clock, WhenDeletingByAgeWaits)
{
    // A fixed present, so each row is arithmetic around it and the result does not depend on the
    // machine's clock.
    constexpr std::int64_t now = 1'800'000'000, hour = 3600, day = 24 * hour;
    // The marks are the last time the server saw and the time up to which records were accepted.
    // The record times are a newest time, whether there are records, and whether one is from the
    // last day. Differences of 23 hours pass and 25 hours raise a doubt, in both directions.
    // Missing marks matter only when there are records and none is recent.
    struct Case {
        const char* label;
        ClockMarks marks;
        RecordTimes times;
        const char* doubt; // empty: the clock is trusted
    } cases[] = {
        {"a new server, no records", {}, {}, ""},
        {"seen an hour ago", {now - hour, 0}, {}, ""},
        {"seen 23 hours ago (stopped for a while)", {now - 23 * hour, 0}, {0, true, false}, ""},
        {"seen an hour ago, no upload for a month", {now - hour, 0}, {0, true, false}, ""},
        {"seen 25 hours ago", {now - 25 * hour, 0}, {}, "25 hours ahead of the time this server last saw"},
        {"seen 100 days ago", {now - 100 * day, 0}, {0, true, false}, "100 days ahead of the time this server"},
        {"seen 25 hours from now", {now + 25 * hour, 0}, {}, "25 hours behind the time this server last saw"},
        {"seen 23 hours from now", {now + 23 * hour, 0}, {}, ""},
        {"a record 25 hours ahead", {now - hour, 0}, {now + 25 * hour, true, true}, "an image record is from"},
        {"nothing seen, records but none of the last day", {}, {0, true, false}, "has not recorded the time before"},
        {"nothing seen, a record of the last day", {}, {0, true, true}, ""},
    };
    for (const Case& c : cases) {
        const std::string doubt = judge_clock(now, c.marks, c.times);
        // A search for an empty text succeeds in any message, so rows that expect no doubt are
        // compared for equality. Otherwise an unexpected doubt would pass unnoticed.
        if (std::string_view(c.doubt).empty()) {
            EXPECT_EQ(doubt, "") << c.label;
        } else {
            EXPECT_NE(doubt.find(c.doubt), std::string::npos) << c.label << ": " << doubt;
        }
    }
}

TEST(Clock, RecordsAheadWaitUntilTheOperatorAcceptsThem)
{
    servertest::TempDir dir;
    auto opened = SqliteStore::open(dir.path() / "records.sqlite3");
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Used through the general store interface, which is what the clock functions take.
    RecordStore& records = **opened;
    const std::string folder = dir.path();
    const std::int64_t now = 1'800'000'000;
    // Adds an image record stamped with the given time. Only that time matters here; a fresh
    // identifier for each record keeps them from colliding. A failed ASSERT returns from the
    // lambda alone.
    auto image_at = [&](std::int64_t at) {
        ImageRecord r;
        r.id = new_random_id();
        r.delete_digest = secret_digest(new_random_id());
        r.owner_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
        r.size = 10;
        r.sha256 = std::string(64, '0');
        r.width = r.height = 1;
        r.created_at = at;
        ASSERT_TRUE(records.add_image(r).ok());
    };

    // A folder without marks reads as seen 0, not as an error, so a new server can start.
    auto marks = read_clock_marks(folder);
    ASSERT_TRUE(marks.ok()) << marks.error();
    EXPECT_EQ(marks->seen, 0) << "nothing recorded yet";
    // Written and read back in turn, so the marks are shown to survive on disk. A minute's
    // difference then raises no doubt.
    ASSERT_TRUE(write_clock_marks(folder, {now - 60, 0}).ok());
    marks = read_clock_marks(folder);
    ASSERT_TRUE(marks.ok()) << marks.error();
    EXPECT_EQ(marks->seen, now - 60);
    EXPECT_EQ(*clock_doubt(records, now, *marks), "");

    // Yesterday's uploads, stamped before the clock went back 25 hours.
    image_at(now + 25 * 3600);
    EXPECT_NE(clock_doubt(records, now, *marks)->find("an image record is from"), std::string::npos);
    // Records the present as seen and accepts the records up to the newest one, here 25 hours
    // ahead. It also writes these marks to the folder, which the reading that follows confirms.
    auto confirmed = confirm_clock(records, folder, now);
    ASSERT_TRUE(confirmed.ok()) << confirmed.error();
    EXPECT_EQ(confirmed->seen, now);
    EXPECT_EQ(confirmed->accepted_until, now + 25 * 3600);
    marks = read_clock_marks(folder);
    ASSERT_TRUE(marks.ok()) << marks.error();
    EXPECT_EQ(marks->accepted_until, now + 25 * 3600);
    EXPECT_EQ(*clock_doubt(records, now, *marks), "") << "accepted";
    // A later jump back is noticed again.
    image_at(now + 30 * 3600);
    // 30 hours ahead is beyond the accepted 25. Acceptance covers the records known at that moment
    // and does not switch the check off.
    EXPECT_NE(clock_doubt(records, now, *marks)->find("an image record is from"), std::string::npos);

    // Marks that are not the server's are an error, not a time.
    std::ofstream(folder + "/clock", std::ios::trunc) << "garbage";
    // Were unreadable marks taken as nothing seen, the comparison with the last known time would
    // silently drop out.
    EXPECT_FALSE(read_clock_marks(folder).ok());
}
