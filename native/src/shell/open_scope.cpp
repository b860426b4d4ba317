#include "open_scope.hpp"

#include <regex>

namespace shell {

bool open_scope_allows(const std::string& pattern, const std::string& target)
{
    try {
        std::regex scope(pattern, std::regex::ECMAScript);
        return std::regex_search(target, scope);
    } catch (const std::regex_error&) {
        // A scope that does not compile opens nothing.
        return false;
    }
}

} // namespace shell
