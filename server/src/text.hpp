#pragma once
// Checks on submitted text fields, and the small text work that parsing
// headers and settings needs.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace share {

// The number of code points when the text is valid UTF-8 (no overlongs, no
// surrogates); none otherwise.
std::optional<std::size_t> utf8_length(std::string_view text);

// True when the text holds control characters other than tab, CR and LF (or
// any control character at all when multi_line is false).
bool has_control_characters(std::string_view text, bool multi_line);

// A plausible e-mail address: one '@', something on both sides, a dot in
// the domain, no blanks or controls.
bool looks_like_email(std::string_view text);

// The text without any of `blanks` at either end.
std::string trim(std::string_view text, std::string_view blanks = " \t");

// Outside text made safe for one log line: control characters and bytes that
// are not UTF-8 as \xHH, the backslash doubled; everything else as it is.
std::string escaped(std::string_view text);

// The same in double quotes, a quote inside escaped too: how a message names
// what it copies from outside.
std::string in_quotes(std::string_view text);

// RFC 3339 in UTC to the millisecond: "2026-12-15T11:52:00.123Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

} // namespace share
