/*
 * Looks up a module and then an operation in the given surface, both by exact name, and turns the
 * first miss into the text of a failed Status.
 */
#include "page_api.hpp"

#include <algorithm>

namespace shell {

namespace {
constexpr const char* documentation = "see the \"Page interface\" section of the README";
}

Status check_page_operation(const PageApiSurface& surface, const std::string& module, const std::string& operation)
{
    auto found = std::find_if(surface.modules.begin(), surface.modules.end(),
                              [&](const PageModule& m) { return m.name == module; });
    // A module absent from the surface ends here with its own text, so below this point found
    // refers to a real entry.
    if (found == surface.modules.end()) {
        return fail("The `" + module
                    + "` module is not enabled. You must enable one of its operations in the allowlist ("
                    + documentation + ").");
    }
    if (std::find(found->enabled.begin(), found->enabled.end(), operation) == found->enabled.end())
        return fail(module + " > " + operation + " not in the allowlist (" + documentation + ")");
    return {};
}

} // namespace shell
