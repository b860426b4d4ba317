/*
 * Turns version text into a SemVer, writes one back as text, and orders two of them. Parsing is a
 * single left-to-right pass: parse_semver owns the position, the helpers move it past what they
 * accept, and the character they stop at decides the next step. The first failure ends the parse
 * with a message, so no partly filled version is returned. Writing and ordering work on the stored
 * fields alone.
 */
#include "lumivora/semver.hpp"

#include <algorithm>
#include <limits>

namespace lumivora::common {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well; parse_identifiers has refused empty identifiers before it asks.
bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), is_digit);
}

// Positions count from zero. Being at or past the end gets its own wording, which also keeps
// text[at] in range.
std::string describe(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return "unexpected end of input";
    return std::string("unexpected character '") + text[at] + "' at position " + std::to_string(at);
}

Result<std::uint64_t> parse_number(std::string_view text, std::size_t& at, const char* what)
{
    std::size_t first = at;
    std::uint64_t value = 0;
    while (at < text.size() && is_digit(text[at])) {
        auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a next digit of 5 still fits (18446744073709551615), while 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return fail(std::string("the ") + what + " number is larger than 64 bits can hold");
        value = value * 10 + digit;
        ++at;
    }
    if (at == first)
        return fail(describe(text, at) + " while reading the " + what + " number");
    // A lone "0" passes; "01" does not.
    if (at - first > 1 && text[first] == '0')
        return fail(std::string("the ") + what + " number has a leading zero");
    return value;
}

// Dot-separated identifiers up to the stop character or the end.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::size_t& at, char stop, const char* what,
                                                   bool numbers_strict)
{
    std::vector<std::string> identifiers;
    for (;;) {
        std::size_t first = at;
        while (at < text.size() && is_identifier_char(text[at]))
            ++at;
        std::string_view identifier = text.substr(first, at - first);
        // Catches a list with nothing in it, as in "1.0.0-", and a doubled or trailing dot,
        // because each dot sends the loop back here for another identifier.
        if (identifier.empty())
            return fail("an empty identifier in the " + std::string(what) + " (" + describe(text, at) + ")");
        // Under strict rules "01" fails but "0" and "01a" pass. Build metadata is read without
        // them, so "001" is kept there as written.
        if (numbers_strict && identifier.size() > 1 && identifier[0] == '0' && all_digits(identifier))
            return fail("the numeric identifier " + std::string(identifier) + " in the " + what
                        + " has a leading zero");
        identifiers.emplace_back(identifier);
        if (at < text.size() && text[at] == '.') {
            ++at;
            continue;
        }
        // The stop character is left unread, so the caller can see which section follows.
        if (at == text.size() || text[at] == stop)
            return identifiers;
        return fail(describe(text, at) + " in the " + std::string(what));
    }
}

// Numeric identifiers numerically, before alphanumeric ones, which compare
// in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b)
{
    bool a_number = all_digits(a);
    bool b_number = all_digits(b);
    if (a_number && b_number) {
        // Without converting: they may be longer than 64 bits. Leading zeros
        // (which the parser refuses) are set aside first.
        std::string_view x(a), y(b);
        // For all zeros the search gives npos, which min cuts to the size: "0" becomes empty and
        // sorts below any other number.
        x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
        y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
        // With the zeros gone, more digits means a larger number, so 9 sorts before 10; equal
        // lengths can then be compared as text.
        if (auto by_length = x.size() <=> y.size(); by_length != 0)
            return by_length;
        if (auto by_digits = x.compare(y) <=> 0; by_digits != 0)
            return by_digits;
        // Equal values with different zero padding still get an order, the shorter first, so only
        // identical identifiers compare equal.
        return a.size() <=> b.size();
    }
    if (a_number != b_number)
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::string joined(const std::vector<std::string>& identifiers)
{
    std::string text;
    for (const auto& identifier : identifiers)
        text += (text.empty() ? "" : ".") + identifier;
    return text;
}

} // namespace

Result<SemVer> parse_semver(std::string_view text)
{
    if (text.empty())
        return fail("an empty text is not a version");
    SemVer version;
    std::size_t at = 0;
    const char* names[] = {"major", "minor", "patch"};
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto number = parse_number(text, at, names[i]);
        if (!number)
            return fail(number.error());
        *parts[i] = *number;
        if (i < 2) {
            if (at >= text.size() || text[at] != '.')
                return fail(describe(text, at) + " after the " + names[i] + " number");
            ++at;
        }
    }
    if (at < text.size() && text[at] == '-') {
        // The increment skips the '-' itself. Later hyphens belong to identifiers, so "1.0.0-a-b"
        // has the single identifier "a-b".
        auto pre = parse_identifiers(text, ++at, '+', "pre-release", true);
        if (!pre)
            return fail(pre.error());
        version.pre_release = std::move(pre).value();
    }
    if (at < text.size() && text[at] == '+') {
        auto build = parse_identifiers(text, ++at, '\0', "build metadata", false);
        if (!build)
            return fail(build.error());
        version.build = std::move(build).value();
    }
    if (at != text.size())
        return fail(describe(text, at) + " after the patch number");
    return version;
}

std::string to_string(const SemVer& version)
{
    std::string text
        = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre_release.empty())
        text += "-" + joined(version.pre_release);
    if (!version.build.empty())
        text += "+" + joined(version.build);
    return text;
}

// Build metadata takes no part, so versions that differ only there compare equal.
std::strong_ordering precedence(const SemVer& a, const SemVer& b)
{
    if (auto order = a.major <=> b.major; order != 0)
        return order;
    if (auto order = a.minor <=> b.minor; order != 0)
        return order;
    if (auto order = a.patch <=> b.patch; order != 0)
        return order;
    // A release ranks above its own pre-releases: 1.0.0-alpha comes before 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i)
        if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0)
            return order;
    // When all shared identifiers match, the longer list ranks higher: alpha before alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace lumivora::common
