#include "setup.hpp"

namespace lumivora {

shell::Status setup_application(const shell::AppHandle&)
{
    return {};
}

} // namespace lumivora
