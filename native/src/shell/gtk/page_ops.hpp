#pragma once
// The built-in page-side operations (window, app, event, shell, dialog,
// notification, global shortcut and clipboard modules).

#include "../result.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace shell::gtk {

class GtkApp;

// Runs an operation that the page interface allows. `target` is the label of
// the window a window operation applies to. UI thread only.
Result<nlohmann::json> perform_page_operation(GtkApp& app, const std::string& caller, const std::string& module,
                                              const std::string& operation, const nlohmann::json& args,
                                              const std::string& target);

bool page_operation_implemented(const std::string& module, const std::string& operation);

} // namespace shell::gtk
