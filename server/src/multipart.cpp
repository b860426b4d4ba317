/*
 * Reads Content-Type values. media_type takes what stands before the first semicolon;
 * multipart_boundary checks that part, hands the rest to parse_parameters and picks out the
 * boundary. The parser is all or nothing, so a syntax error in some other parameter costs the
 * boundary too.
 */
#include "multipart.hpp"

#include "text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace share {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // tolower is undefined for negative values other than EOF, so the lambda takes an unsigned
    // char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_token_char(char c)
{
    // The casts keep bytes from 0x80 up from turning negative where char is signed; they are
    // refused along with control characters, the blank and DEL.
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

struct Parameter {
    std::string name; // lower case
    std::string value;
};

// Parses `; name=value; name="quoted"` after the leading value. Returns
// nothing on a syntax error.
std::optional<std::vector<Parameter>> parse_parameters(std::string_view text)
{
    std::vector<Parameter> out;
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    while (true) {
        skip_blanks();
        if (i == text.size())
            return out;
        if (text[i] != ';')
            return std::nullopt;
        ++i;
        skip_blanks();
        if (i == text.size())
            return out; // a trailing ';' is tolerated
        std::size_t start = i;
        while (i < text.size() && is_token_char(text[i]))
            ++i;
        if (i == start)
            return std::nullopt;
        Parameter p {lower(text.substr(start, i - start)), {}};
        skip_blanks();
        if (i == text.size() || text[i] != '=')
            return std::nullopt;
        ++i;
        skip_blanks();
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, so "a\"b" in quotes gives a"b and
                // the inner quote does not close the value.
                if (c == '\\' && i < text.size())
                    c = text[i++];
                // Tested after the unescaping, so a line break behind a backslash is refused as
                // well.
                if (c == '\r' || c == '\n')
                    return std::nullopt;
                p.value.push_back(c);
            }
            if (!closed)
                return std::nullopt;
        } else {
            start = i;
            while (i < text.size() && is_token_char(text[i]))
                ++i;
            if (i == start)
                return std::nullopt;
            p.value = std::string(text.substr(start, i - start));
        }
        // A repeated name is an error, not a choice between first and last. Names are lower case
        // by now, so Boundary and boundary collide.
        for (const Parameter& seen : out)
            if (seen.name == p.name)
                return std::nullopt;
        out.push_back(std::move(p));
    }
}

} // namespace

std::string media_type(std::string_view content_type)
{
    // Without a semicolon find returns npos, and substr then takes the whole value.
    return lower(trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> multipart_boundary(std::string_view content_type)
{
    if (media_type(content_type) != "multipart/form-data")
        return std::nullopt;
    auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos)
        return std::nullopt;
    // The semicolon stays in, since parse_parameters expects one ahead of each parameter.
    auto params = parse_parameters(content_type.substr(semicolon));
    if (!params)
        return std::nullopt;
    for (const Parameter& p : *params) {
        if (p.name != "boundary")
            continue;
        // RFC 2046: 1 to 70 characters, and not ending in a blank.
        if (p.value.empty() || p.value.size() > 70 || p.value.back() == ' ')
            return std::nullopt;
        return p.value;
    }
    return std::nullopt;
}

} // namespace share
