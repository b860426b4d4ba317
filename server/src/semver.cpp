/*
 * Parses semantic versions strictly and orders them. parse_semver peels the text from the right,
 * build metadata first, then pre-release identifiers, and demands exactly three numbers of what is
 * left. compare_precedence relies on those checks when it reads numeric identifiers again.
 */
#include "semver.hpp"

#include <charconv>

namespace share {

namespace {

bool is_digits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Accepts "0" but not "01", and refuses values above 2^64-1, which from_chars reports as an error.
std::optional<std::uint64_t> numeric(std::string_view s)
{
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and the callers' checks refuse the empty
// one. The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    while (true) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text)
{
    SemVer v;
    // The build part goes first because it may contain dashes: in "1.0.0+a-b" the dash does not
    // start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!is_identifier(id)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(id)) return std::nullopt;
            if (is_digits(id) && !numeric(id)) return std::nullopt;  // leading zero
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Numeric identifiers compare as numbers, so 1.0.0-rc.2 comes before 1.0.0-rc.10, although as text
// "10" would sort first.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b)
{
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version with pre-release identifiers comes before the same version without.
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            auto nx = numeric(x), ny = numeric(y);
            // Parsed versions always yield values here; the fallback to 0 matters only for a
            // SemVer filled in by hand.
            if (auto c = nx.value_or(0) <=> ny.value_or(0); c != 0) return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters or dashes: 1.0.0-7 comes before
            // 1.0.0-a.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal, so the longer list wins: 1.0.0-rc comes before 1.0.0-rc.1.
    return a.pre.size() <=> b.pre.size();
}

} // namespace share
