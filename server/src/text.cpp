/*
 * Checks and rewrites text that comes from outside, and formats instants. One strict UTF-8 decoder
 * both counts code points and serves the escaper, which hands it every multi-byte candidate and
 * writes \xHH for what it rejects. The unquoted and the quoted form run through the same escaping
 * loop and differ in one flag. No function keeps mutable state between calls, so their order does
 * not matter.
 */
#include "text.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace share {

std::optional<std::size_t> utf8_length(std::string_view text)
{
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            extra = 0;
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else
            return std::nullopt;
        // The lead byte and its continuation bytes must all be left, which keeps text[i + k] below
        // in range. For E2 82 at the end, two bytes remain and extra is 2, so the text is refused.
        if (text.size() - i <= extra)
            return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80)
                return std::nullopt;
            cp = cp << 6 | (d & 0x3f);
        }
        // Indexed by the number of continuation bytes, the least value that needs that many. C0 80
        // decodes to 0, below 0x80, and is refused as overlong.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return std::nullopt;
        i += extra + 1;
        ++count;
    }
    return count;
}

bool has_control_characters(std::string_view text, bool multi_line)
{
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0x7f)
            return true;
        if (c < 0x20) {
            if (multi_line && (c == '\t' || c == '\r' || c == '\n'))
                continue;
            return true;
        }
    }
    return false;
}

bool looks_like_email(std::string_view text)
{
    auto at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos)
        return false;
    std::string_view domain = text.substr(at + 1);
    auto dot = domain.find('.');
    // With a domain of "b.c" dot is 1 and it passes; ".c", "b" and "b." are refused.
    if (domain.empty() || dot == std::string_view::npos || dot == 0 || domain.back() == '.')
        return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

std::string trim(std::string_view text, std::string_view blanks)
{
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    // Some character is outside blanks here, so last is not below first. For "  ab " they are 2
    // and 3, and two characters are kept.
    return std::string(text.substr(first, last - first + 1));
}

namespace {

std::string escaped_with(std::string_view text, bool escape_quotes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            // A whole valid sequence goes through as it is.
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            // The length is a guess from the lead byte (0xFF also gives 4); utf8_length() decides.
            // On refusal one byte is escaped and the loop resumes at the next, so a valid sequence
            // after a stray byte survives.
            if (length > 1 && at + length <= text.size() && utf8_length(text.substr(at, length))) {
                out.append(text.substr(at, length));
                at += length;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == '\\' || (escape_quotes && c == '"')) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out;
}

} // namespace

std::string escaped(std::string_view text)
{
    return escaped_with(text, false);
}

std::string in_quotes(std::string_view text)
{
    return '"' + escaped_with(text, true) + '"';
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at)
{
    // floor, not truncation: an instant before the epoch still belongs to the
    // second that starts before it.
    auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Division truncates toward zero, so negative values are rounded away from it by hand. For -1
    // ms this gives -(1000 / 1000) = -1, and the remainder printed below is -1 + 1000 = 999.
    std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    auto t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - seconds * 1000));
    return text;
}

} // namespace share
