#pragma once
// Describes the application to the shell and runs it on the calling (main) thread.

#include "app.hpp"
#include "config.hpp"
#include "invoke.hpp"
#include "tray.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace shell {

using TrayEventHandler = std::function<void(const AppHandle&, const TrayEvent&)>;
using SetupHook = std::function<Status(const AppHandle&)>;

class Builder {
public:
    Builder();
    ~Builder();

    Builder& tray(TrayDescription tray);
    template <typename T>
    Builder& manage(std::shared_ptr<T> value)
    {
        manage_erased(typeid(T), std::move(value));
        return *this;
    }
    Builder& on_tray_event(TrayEventHandler handler);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);

    // Creates the tray and the configured windows, calls the set-up hook and
    // runs the event loop until the last window is destroyed. Fails when the
    // display cannot be opened or the set-up hook reports an error.
    Status run(const AppConfig& config);

private:
    void manage_erased(const std::type_info& type, std::shared_ptr<void> value);
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace shell
