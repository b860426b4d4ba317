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
// The pattern is a regular expression in RE2's syntax, which for the
// scope's needs (classes, groups, alternatives, quantifiers, anchors, \w) is
// ECMAScript's; back-references and look-arounds make it unusable, and an
// unusable pattern opens nothing. Matching never backtracks, so its time
// grows with the target's length, whatever the target holds.
bool open_scope_allows(const std::string& pattern, const std::string& target);

// The same, saying why a target is refused.
Status open_scope_check(const std::string& pattern, std::string_view target);

} // namespace shell
