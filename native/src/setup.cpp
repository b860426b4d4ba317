#include "setup.hpp"

#include "ui/system_tray.hpp"

namespace lumivora {

shell::Status setup_application(const shell::AppHandle& app)
{
    ui::register_shortcuts(app);
    return {};
}

} // namespace lumivora
