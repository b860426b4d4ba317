#pragma once

#include "result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// The longest target the shell opens. Links the backend hands out are well
// under a hundred bytes; browsers and desktop launchers handle a few
// thousand at most.
inline constexpr std::size_t max_open_target_bytes = 2048;

// True when the target may be opened: it is no longer than
// max_open_target_bytes and the pattern matches somewhere in it; anchors in
// the pattern decide where.
//
// The pattern is a regular expression in the ECMAScript subset the scope
// needs: literals, ".", "^", "$", groups "(...)" and "(?:...)", "|", the
// quantifiers "*", "+" and "?", classes "[...]" with ranges, and the escapes
// \w \W \d \D \s \S. Anything else (counted repeats, back-references, look-
// arounds, word boundaries) makes the pattern unusable, and an unusable
// pattern opens nothing. Matching runs every alternative side by side (no
// backtracking), so its time grows with the target's length times the
// pattern's, whatever the target holds.
bool open_scope_allows(const std::string& pattern, const std::string& target);

// The same, saying why a target is refused.
Status open_scope_check(const std::string& pattern, std::string_view target);

} // namespace shell
