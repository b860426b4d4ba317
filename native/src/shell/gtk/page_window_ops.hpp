#pragma once
// The window module of the page interface: queries and changes of a window
// addressed by label.

#include "../result.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace shell::gtk {

class GtkApp;

Result<nlohmann::json> perform_window_operation(GtkApp& app, const std::string& label, const std::string& operation,
                                                const nlohmann::json& args);
bool window_operation_implemented(const std::string& operation);

} // namespace shell::gtk
