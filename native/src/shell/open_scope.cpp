#include "open_scope.hpp"

#include <re2/re2.h>

namespace shell {

namespace {

// A scope longer than this is not one anyone writes either.
constexpr std::size_t max_pattern_bytes = 4096;

// RE2 matches in time linear in the target, whatever the pattern and the
// target hold: std::regex backtracked by recursion, once per byte, and a long
// link ran it off the stack. Bytes, not UTF-8: a target is whatever a page or
// a server sent.
RE2::Options scope_options()
{
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

} // namespace

Status open_scope_check(const std::string& pattern, std::string_view target)
{
    if (target.size() > max_open_target_bytes)
        return fail("the target is " + std::to_string(target.size()) + " bytes long; targets longer than "
                    + std::to_string(max_open_target_bytes) + " bytes are not opened");
    // A scope that does not compile opens nothing.
    if (pattern.size() > max_pattern_bytes)
        return fail("the target is not allowed by the open scope: " + std::string(target));
    RE2 scope(pattern, scope_options());
    if (!scope.ok() || !RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), scope))
        return fail("the target is not allowed by the open scope: " + std::string(target));
    return {};
}

bool open_scope_allows(const std::string& pattern, const std::string& target)
{
    return open_scope_check(pattern, target).ok();
}

} // namespace shell
