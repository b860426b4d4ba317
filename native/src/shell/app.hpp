#pragma once
// The application handle: what handlers, commands and tasks use to reach the
// running application. It is shared (std::shared_ptr) and safe to use from any
// thread; window operations asked for off the UI thread are carried over to it
// and waited for.

#include "events.hpp"
#include "result.hpp"
#include "screens.hpp"
#include "updater.hpp"
#include "window.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace shell {

using Task = std::function<void()>;

// What a desktop notification says.
struct Notification {
    std::string summary;
    std::string body;
    std::string open_on_click;
};
using ShortcutHandler = std::function<void()>;

class App {
public:
    virtual ~App() = default;

    // Windows by label; nullptr when no window carries the label.
    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    // Refused when the label is still registered.
    virtual Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) = 0;

    // Runs the task on the multi-threaded task runtime. Tasks may block for a
    // long time; that never delays the others.
    virtual void spawn(Task task) = 0;
    // Spawns the task once the delay has passed. A task still waiting when
    // the application ends never runs.
    virtual void spawn_after(std::chrono::milliseconds delay, Task task) = 0;

    // The desktop's screens and their pixels.
    virtual ScreenSource& screens() = 0;

    // Registers a system-wide key combination such as "Ctrl+Shift+P". Where
    // the display server lets no client grab keys (Wayland), the handler is
    // offered to the session under `action` instead (a D-Bus method), for the
    // desktop's own shortcut settings to bind. Registering an action again
    // moves it to the new combination; when that one cannot be had, the old
    // one stays and the failure says why.
    virtual Status register_shortcut(const std::string& accelerator, const std::string& action, ShortcutHandler handler)
        = 0;
    // The same where this program takes keys itself (X11). Elsewhere the
    // action is only offered on the session bus for the user to bind: the
    // desktop's own shortcut settings are not changed unasked.
    virtual Status register_shortcut_or_offer(const std::string& accelerator, const std::string& action,
                                              ShortcutHandler handler)
        = 0;

    // A question that other programs of the session can ask this one by
    // name (a D-Bus method of the session bus that answers yes or no). The
    // handler runs on the UI thread while the caller waits.
    virtual Status offer_question(const std::string& action, std::function<bool()> handler) = 0;

    // Tells the session what a capture did (see events.hpp), without
    // waiting; nothing is told where there is no session bus. Any thread.
    virtual void announce(const CaptureEvent& event) = 0;

    // Whether a tray host shows the program's icon now; without one, closing
    // the last window leaves nothing on screen to come back through.
    virtual bool tray_shown() = 0;

    // Opens a target with the desktop's default handler, within the open scope.
    virtual Status open(const std::string& target) = 0;
    // Opens a folder in the desktop's file manager and waits for the launcher.
    virtual Status open_folder(const std::filesystem::path& folder) = 0;
    // Opens a local file with the desktop's default application for its type.
    // Local files are this program's own (captures it saved), so the open
    // scope, which is about addresses from pages, does not apply.
    virtual Status open_file(const std::filesystem::path& file) = 0;
    // Shows the file selected in the desktop's file manager, or opens the
    // folder holding it where no file manager offers to select one.
    virtual Status show_file(const std::filesystem::path& file) = 0;

    // Shows a desktop notification and returns without waiting for the
    // user. A click on it opens `open_on_click` (within the open scope) when
    // that is not empty. Fails when the desktop has no notification service.
    virtual Status notify(const Notification& notification) = 0;

    // Starts this program when the user logs in to the desktop, or no
    // longer does.
    virtual Status set_launch_at_login(bool enabled) = 0;

    virtual Status write_clipboard_text(const std::string& text) = 0;
    // Puts a picture on the clipboard (offered as image/png and the other
    // image types the toolkit converts to).
    virtual Status write_clipboard_png(const std::vector<std::uint8_t>& png) = 0;
    virtual Result<std::string> read_clipboard_text() = 0;

    // The per-user application data folder, named after the identifier.
    virtual Result<std::filesystem::path> app_data_dir() = 0;

    virtual const std::string& version() const = 0;

    // The updater configured from the updater settings and the version.
    virtual Updater& updater() = 0;

    // Ends the process at once with the status, without the shell's clean-up.
    [[noreturn]] virtual void exit(int status) = 0;

    // Managed state: one value per type, registered before the event loop
    // starts and alive for the whole run.
    template <typename T>
    std::shared_ptr<T> state() const
    {
        auto found = m_states.find(std::type_index(typeid(T)));
        if (found == m_states.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    template <typename T>
    void manage(std::shared_ptr<T> value)
    {
        manage_erased(std::type_index(typeid(T)), std::move(value));
    }

    void manage_erased(std::type_index type, std::shared_ptr<void> value) { m_states[type] = std::move(value); }

private:
    std::map<std::type_index, std::shared_ptr<void>> m_states;
};

using AppHandle = std::shared_ptr<App>;

} // namespace shell
