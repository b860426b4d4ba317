/*
 * Parses the three texts an update depends on: the JSON manifest, the date-time inside it, and the
 * signed comment of a release. parse_update_manifest reads string members through optional_text,
 * hands pub_date to check_rfc3339 and fills an UpdateManifest. check_rfc3339 walks its text once
 * with a DateCursor and looks at the error only at the end. parse_release_comment works on its own
 * and splits its text into words. Bad input comes back as a failed result with a readable message.
 */
#include "update_manifest.hpp"

#include "lumivora/semver.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include <optional>
#include <string>

namespace shell {

namespace {

// Reads the fields from left to right; the first one that does not fit is
// remembered and every later step does nothing.
class DateCursor {
public:
    explicit DateCursor(std::string_view text) : m_text(text) {}

    // Reads exactly count digits and moves past them only when the value lies within low to high.
    // On failure m_at stays at the field's start and low is returned, so callers can go on
    // computing with a number that is in range.
    int digits(std::size_t count, const char* what, int low, int high)
    {
        if (m_error)
            return low;
        if (m_at + count > m_text.size())
            return fail_with(std::string("the input ends before the ") + what, low);
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = m_text[m_at + i];
            if (c < '0' || c > '9')
                return fail_with(std::string("the ") + what + " is not " + std::to_string(count)
                                     + " digits (at position " + std::to_string(m_at) + ")",
                                 low);
            value = value * 10 + (c - '0');
        }
        if (value < low || value > high)
            return fail_with(std::string("the ") + what + " is out of range", low);
        m_at += count;
        return value;
    }

    // Consumes one character, which must be one of choices; choices is a set of characters, not a
    // word to match, so "Tt" takes either case.
    void literal(std::string_view choices, const char* what)
    {
        if (m_error)
            return;
        if (m_at >= m_text.size() || choices.find(m_text[m_at]) == std::string_view::npos)
            m_error = std::string("expected ") + what + " at position " + std::to_string(m_at);
        else
            ++m_at;
    }

    // Skips the character when it is one of the choices.
    bool accept(std::string_view choices)
    {
        // Also false after an earlier error, so a caller's else branch can run then; fail_here
        // keeps the first message in that case.
        if (m_error || m_at >= m_text.size() || choices.find(m_text[m_at]) == std::string_view::npos)
            return false;
        ++m_at;
        return true;
    }

    std::size_t skip_digits()
    {
        std::size_t first = m_at;
        while (!m_error && m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at - first;
    }

    // For checks made outside the cursor; an error already recorded wins, so callers need not test
    // for one first.
    void fail_here(std::string text)
    {
        if (!m_error)
            m_error = std::move(text);
    }
    bool at_end() const { return m_at == m_text.size(); }
    std::size_t position() const { return m_at; }
    const std::optional<std::string>& error() const { return m_error; }

private:
    // Overwrites m_error without a test, so call it only where m_error is known to be empty, as
    // digits() ensures on entry.
    int fail_with(std::string text, int value)
    {
        m_error = std::move(text);
        return value;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::optional<std::string> m_error;
};

// month must be 1 to 12, since month - 1 indexes the table; digits() ensures that even after a
// failure by returning its low bound of 1. The year 2000 is leap through the 400 rule; 2100 is
// not, so its February has 28 days.
int days_in_month(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A text member that may be absent (or null); present with another type is an error.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* name)
{
    // Absent and null give a successful result holding an empty optional, so callers test twice:
    // first the result, then the optional inside it.
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return fail(std::string("invalid type for `") + name + "`: expected a string");
    return std::optional<std::string>(found->get<std::string>());
}

} // namespace

Result<SignedRelease> parse_release_comment(std::string_view comment)
{
    // The trailing space belongs to the prefix, so a comment of "lumivora" alone is refused here.
    constexpr std::string_view product = "lumivora ";
    // A release is signed with `-t "lumivora <version>"`; minisign's own
    // default comment (a time stamp and a file name) names no version.
    if (comment.substr(0, product.size()) != product)
        return fail("the signature's trusted comment does not name a release (\"lumivora <version>\")");
    comment.remove_prefix(product.size());
    std::vector<std::string_view> words;
    // Splits at blanks and tabs. A blank at position 0 yields no word, so runs of blanks leave no
    // empty entries: "1.2.0  size=5" gives "1.2.0" and "size=5". The views point into the caller's
    // text.
    while (!comment.empty()) {
        auto blank = comment.find_first_of(" \t");
        if (blank != 0)
            words.push_back(comment.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        comment.remove_prefix(blank + 1);
    }
    if (words.empty())
        return fail("the signature's trusted comment names no version");
    auto version = lumivora::common::parse_semver(words[0]);
    if (!version)
        return fail("the signature's trusted comment names no semantic version: " + version.error());
    SignedRelease release {std::string(words[0]), std::nullopt};
    constexpr std::string_view size_prefix = "size=";
    // Word 0 is the version; later words without the size= prefix are skipped, so a comment may
    // carry further words.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].substr(0, size_prefix.size()) != size_prefix)
            continue;
        std::string_view digits = words[i].substr(size_prefix.size());
        std::uint64_t size = 0;
        auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        // from_chars stops at the first non-digit and reports overflow through problem, so "12kb"
        // is caught by end not reaching the last character. The final test refuses a second size=
        // word, which would leave two lengths to choose from.
        if (digits.empty() || problem != std::errc() || end != digits.data() + digits.size() || release.size)
            return fail("the signature's trusted comment has an unreadable size (" + std::string(words[i]) + ")");
        release.size = size;
    }
    return release;
}

Status check_rfc3339(std::string_view text)
{
    DateCursor at(text);
    int year = at.digits(4, "year", 0, 9999);
    at.literal("-", "'-' after the year");
    int month = at.digits(2, "month", 1, 12);
    at.literal("-", "'-' after the month");
    int day = at.digits(2, "day", 1, 31);
    // The range check on the day lets through up to 31; this catches dates such as 2023-02-29,
    // where 29 exceeds 28.
    if (day > days_in_month(year, month))
        at.fail_here("the day is out of range for the month");
    at.literal("Tt", "'T' between the date and the time");
    at.digits(2, "hour", 0, 23);
    at.literal(":", "':' after the hour");
    at.digits(2, "minute", 0, 59);
    at.literal(":", "':' after the minute");
    at.digits(2, "second", 0, 60); // 60: a leap second
    if (at.accept(".") && at.skip_digits() == 0)
        at.fail_here("the fraction of a second has no digits");
    if (at.accept("+-")) {
        at.digits(2, "offset hour", 0, 23);
        at.literal(":", "':' in the offset");
        at.digits(2, "offset minute", 0, 59);
    } else if (!at.accept("Zz")) {
        at.fail_here("the time has no offset ('Z' or '+hh:mm') at position " + std::to_string(at.position()));
    }
    if (!at.at_end())
        at.fail_here("unexpected text after the date-time at position " + std::to_string(at.position()));
    if (at.error())
        return fail(*at.error());
    return {};
}

Result<UpdateManifest> parse_update_manifest(std::string_view body, std::string_view platform)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("the update manifest is not valid JSON: ") + e.what());
    }
    if (!json.is_object())
        return fail("the update manifest is not a JSON object");

    UpdateManifest manifest;
    auto version = optional_text(json, "version");
    if (!version)
        return fail(version.error());
    // name stands in only when version is absent or null; a version of another type has already
    // failed above.
    if (!*version) {
        auto name = optional_text(json, "name");
        if (!name)
            return fail(name.error());
        version = std::move(name);
    }
    if (!*version)
        return fail("the `version` field was not set on the updater response");
    manifest.version = **version;

    auto notes = optional_text(json, "notes");
    if (!notes)
        return fail(notes.error());
    manifest.notes = notes->value_or("");

    auto pub_date = optional_text(json, "pub_date");
    if (!pub_date)
        return fail(pub_date.error());
    if (*pub_date) {
        auto valid = check_rfc3339(**pub_date);
        if (!valid)
            return fail("invalid value for `pub_date`: " + valid.error());
        manifest.pub_date = **pub_date;
    }

    // Where the package is described: this platform's entry, or the top level.
    const nlohmann::json* package = &json;
    // Stands for a platform without an entry: url is then reported as not set, and a top-level url
    // is not used in its place.
    static const nlohmann::json nothing = nlohmann::json::object();
    auto platforms = json.find("platforms");
    if (platforms != json.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return fail("invalid type for `platforms`: expected an object");
        auto entry = platforms->find(std::string(platform));
        if (entry == platforms->end())
            package = &nothing;
        else if (!entry->is_object())
            return fail("invalid type for `platforms." + std::string(platform) + "`: expected an object");
        else
            package = &*entry;
    }
    auto url = optional_text(*package, "url");
    if (!url)
        return fail(url.error());
    if (!*url || (*url)->empty())
        return fail("the `url` field was not set on the updater response");
    auto signature = optional_text(*package, "signature");
    if (!signature)
        return fail(signature.error());
    if (!*signature || (*signature)->empty())
        return fail("the `signature` field was not set on the updater response");
    manifest.url = **url;
    manifest.signature = **signature;
    // The package's length, when the server states it: the download is cut
    // off there instead of at the build's ceiling.
    auto size = package->find("size");
    // Values such as -1, 12.5 and "100" are refused rather than converted; null counts as not
    // stated.
    if (size != package->end() && !size->is_null()) {
        if (!size->is_number_unsigned())
            return fail("invalid type for `size`: expected a whole number of bytes");
        manifest.size = size->get<std::uint64_t>();
    }
    return manifest;
}

} // namespace shell
