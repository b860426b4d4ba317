/*
 * Keeps one identifier for the installation in a text file and hands it to callers. A missing file
 * is created with random bytes; an existing one is read, checked as UTF-8, trimmed and parsed. If
 * another caller stores its identifier first, that one is used instead. A name that cannot be an
 * identifier file is moved away once and the search is repeated, while other failures go back to
 * the caller as text.
 */
#include "client_id.hpp"

#include "lumivora/files.hpp"
#include "settings.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/random.h>

namespace lumivora::core {

namespace fs = std::filesystem;

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Succeeds on exactly 32 hex digits. With `hyphenated`, the four hyphens must stand at their fixed
// places and nowhere else, since a hyphen is not a hex digit.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated)
{
    Uuid uuid {};
    size_t digit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int value = hex_value(text[i]);
        // The limit on digits also keeps the index into the 16 bytes in range.
        if (value < 0 || digit >= 32)
            return std::nullopt;
        // The first digit of a pair fills the high half and the second is added below it: "4f"
        // gives 0x40, then 0x4f.
        uuid[digit / 2] = static_cast<std::uint8_t>(uuid[digit / 2] | (digit % 2 ? value : value << 4));
        ++digit;
    }
    return digit == 32 ? std::optional<Uuid>(uuid) : std::nullopt;
}

// Unicode white space at either end, as the accepted file form allows.
std::string_view trim_unicode_space(std::string_view text)
{
    // Gives the length in bytes of the white space character that the text starts with, or 0 when
    // it starts with something else. The text must not be empty. The byte ranges count on valid
    // UTF-8, which parse_client_id_file checks before trimming.
    auto space_at_start = [](std::string_view t) -> size_t {
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D))
            return 1;
        if (c == 0xC2 && t.size() >= 2
            && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0))
            return 2;
        if (t.size() >= 3) {
            unsigned char b = static_cast<unsigned char>(t[1]), d = static_cast<unsigned char>(t[2]);
            if (c == 0xE1 && b == 0x9A && d == 0x80)
                return 3;
            if (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF))
                return 3;
            if (c == 0xE2 && b == 0x81 && d == 0x9F)
                return 3;
            if (c == 0xE3 && b == 0x80 && d == 0x80)
                return 3;
        }
        return 0;
    };
    while (!text.empty()) {
        size_t n = space_at_start(text);
        if (!n)
            break;
        text.remove_prefix(n);
    }
    // Trailing: try every candidate width ending at the last byte.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (size_t width : {1u, 2u, 3u}) {
            // The character found must fill the whole candidate. For a tail of " a", width 2 finds
            // a space of length 1, which does not match, so the "a" is not cut off.
            if (text.size() >= width && space_at_start(text.substr(text.size() - width)) == width) {
                text.remove_suffix(width);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

// Where the read of the identifier file ended.
struct IdentifierFile {
    shell::Result<std::string> content;
    bool unusable = false; // not a regular file, or too large to be one
    std::string why;       // what the name holds instead, when unusable
};

// The whole file; every way the read can fail is a read failure.
IdentifierFile read_identifier_file(const fs::path& file)
{
    auto read = common::read_regular_file(file, client_id_file_limit);
    if (read)
        return {std::move(read).value(), false, {}};
    const common::FileError& failed = read.error();
    std::string why = failed.step == common::FileStep::size
                          ? "larger than " + std::to_string(client_id_file_limit) + " bytes"
                          : failed.text();
    // Only a wrong kind of file or an excessive size counts as unusable. A failure to open or read
    // may pass, and the identifier inside may still be good, so such a file must not be replaced.
    bool unusable = failed.step == common::FileStep::kind || failed.step == common::FileStep::size;
    return {shell::fail(std::string(failed.step == common::FileStep::open ? "Failed to open UUID file: "
                                                                          : "Failed to read UUID file: ")
                        + why),
            unusable, why};
}

// A name that cannot hold an identifier (a folder, a FIFO, a device, a
// huge file) is set aside so that a new identifier can be stored; the user
// is told, since the server then meets a new client.
bool set_aside_identifier_file(const shell::AppHandle& app, const fs::path& file, const std::string& why)
{
    // If the move fails, the name is still taken and a new identifier could not be stored, so the
    // caller is told to give up.
    auto aside = common::set_aside(file);
    if (!aside) {
        std::printf("The client identifier file %s is not usable (%s) and cannot be set aside: %s\n", file.c_str(),
                    why.c_str(), aside.error().text().c_str());
        return false;
    }
    std::printf("The client identifier file %s is not usable (%s); it was set aside as %s and a new identifier "
                "is made\n",
                file.c_str(), why.c_str(), aside->c_str());
    auto settings = read_user_settings();
    // Settings that cannot be read count as consent: the user is told unless notices are known to
    // be off.
    if (!settings || settings->show_toast) {
        if (auto shown = app->notify({"Client identifier reset",
                                      file.string() + " is not usable (" + why + "). It was set aside as "
                                          + aside->string() + "; this computer is now known by a new identifier.",
                                      {}});
            !shown)
            std::printf("Failed to show a notification: %s\n", shown.error().c_str());
    }
    // True even when the notice could not be shown, because the name is free by now.
    return true;
}

} // namespace

std::string uuid_text(const Uuid& uuid)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[uuid[i] >> 4];
        text += digits[uuid[i] & 15];
    }
    return text;
}

// Each accepted form has its own length, so the length picks the form: 36 hyphenated, 32 bare, 38
// with braces, 45 with the 9-character prefix. The prefix must be in lower case.
std::optional<Uuid> parse_uuid(std::string_view text)
{
    if (text.size() == 36)
        return parse_digits(text, true);
    if (text.size() == 32)
        return parse_digits(text, false);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse_digits(text.substr(1, 36), true);
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:")
        return parse_digits(text.substr(9), true);
    return std::nullopt;
}

Uuid random_uuid_v4()
{
    Uuid uuid {};
    size_t filled = 0;
    while (filled < uuid.size()) {
        // The call may deliver fewer bytes than asked or be interrupted by a signal; the loop asks
        // for the rest until all 16 are filled.
        ssize_t got = getrandom(uuid.data() + filled, uuid.size() - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
    }
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, binary 10: 0xA7 turns into 0x47 and 0xFF into 0xBF. The other 122 bits stay random.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return uuid;
}

shell::Result<Uuid> get_or_create_client_id(const shell::AppHandle& app)
{
    auto folder = app->app_data_dir();
    if (!folder)
        return shell::fail("Failed to get app data directory: " + folder.error());
    std::error_code made;
    fs::create_directories(*folder, made);
    if (made)
        return shell::fail("Failed to create app data directory: " + made.message());
    fs::path file = *folder / "client_uuid.txt";

    // The second round is for the case where the first one set the file aside; it then normally
    // finds no file and creates one.
    for (int round = 0; round < 2; ++round) {
        std::error_code queried;
        if (!fs::exists(file, queried)) {
            Uuid uuid = random_uuid_v4();
            // Linked into place only once it is whole, which fails if the file
            // appeared meanwhile: two first-run callers agree on the one
            // identifier that got stored.
            auto created = common::write_new_file(file, uuid_text(uuid), common::FileMode::exactly(0644));
            if (created.in_place())
                return uuid;
            // A place failure with EEXIST passes both checks below and goes on to the read. The
            // other failures return, so an identifier that was not stored is not handed out.
            const common::FileError& failed = created.error();
            if (failed.step == common::FileStep::create
                || (failed.step == common::FileStep::place && failed.code != EEXIST))
                return shell::fail("Failed to create UUID file: " + failed.text());
            if (failed.step != common::FileStep::place)
                return shell::fail("Failed to write UUID file: " + failed.text());
            // Another caller stored its identifier first; use that one.
        }

        auto read = read_identifier_file(file);
        // Malformed text returns its error from here and is not set aside, so the file stays for
        // the user to look at.
        if (read.content)
            return parse_client_id_file(*read.content);
        // The order matters: setting aside moves the file, so it comes last and runs only for an
        // unusable name in the first round. When it succeeds, the loop goes round again.
        if (!read.unusable || round > 0 || !set_aside_identifier_file(app, file, read.why))
            return shell::fail(read.content.error());
    }
    // Not reached, as the second round returns on each of its paths.
    return shell::fail("Failed to read UUID file");
}

shell::Result<Uuid> parse_client_id_file(std::string_view content)
{
    if (!is_valid_utf8(content))
        return shell::fail("Failed to read UUID file: stream did not contain valid UTF-8");
    auto uuid = parse_uuid(trim_unicode_space(content));
    if (!uuid)
        return shell::fail("Failed to parse UUID: invalid identifier text");
    return *uuid;
}

} // namespace lumivora::core
