#pragma once

#include <string>

namespace shell {

// True when the target may be opened: the pattern (ECMAScript syntax) matches
// somewhere in it; anchors in the pattern decide where.
bool open_scope_allows(const std::string& pattern, const std::string& target);

} // namespace shell
