#pragma once
// Strict UTF-8 as RFC 3629 defines it: shortest forms only, no UTF-16
// surrogate halves (U+D800..U+DFFF), nothing above U+10FFFF.

#include <string>
#include <string_view>

namespace lumivora::core {

bool is_valid_utf8(std::string_view text);

// The text with each byte that starts no well-formed sequence replaced by
// U+FFFD, for showing names that are bytes (file paths) as text.
std::string valid_utf8(std::string_view text);

} // namespace lumivora::core
