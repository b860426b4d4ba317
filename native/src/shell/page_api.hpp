#pragma once
// Which page-side shell operations a page may call.

#include "config.hpp"
#include "result.hpp"

#include <string>

namespace shell {

// Succeeds when the operation is compiled in and enabled; otherwise fails with
// the text the page's promise is rejected with.
Status check_page_operation(const PageApiSurface& surface, const std::string& module, const std::string& operation);

} // namespace shell
