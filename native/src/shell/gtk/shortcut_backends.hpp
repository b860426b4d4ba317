#pragma once
// System-wide key combinations, by the means the session offers, chosen once
// beside the screen source: passive key grabs on an X11 display; on Wayland,
// where no client may grab a key, session-bus actions that the desktop's own
// shortcut settings bind (GNOME's custom shortcuts, Plasma's kglobalaccel).

#include "../app.hpp"
#include "../config.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace shell::gtk {

class Shortcuts {
public:
    virtual ~Shortcuts() = default;

    // UI thread only. Binds the action to the combination; binding an action
    // again moves it, and when the new combination cannot be had the old one
    // stays and the failure says why.
    virtual Status bind(const std::string& accelerator, const std::string& action, ShortcutHandler handler) = 0;

    // The action on the session bus only, without a key.
    virtual Status offer(const std::string& action, ShortcutHandler handler) = 0;
    // A question on the session bus, answered yes or no by the handler.
    virtual Status offer_question(const std::string& action, std::function<bool()> handler) = 0;

    // What a capture did, as a signal of the session actions' object.
    virtual void announce(const CaptureEvent& event) = 0;

    // A combination a page asked for, by itself (no action of the program).
    virtual Status bind_key(const std::string& accelerator, ShortcutHandler handler) = 0;
    virtual Status release_key(const std::string& accelerator) = 0;
    virtual bool has_key(const std::string& accelerator) const = 0;
};

// `data_dir`: where the GNOME back end remembers what it added once.
std::unique_ptr<Shortcuts> make_key_grab_shortcuts(const AppConfig& config);
std::unique_ptr<Shortcuts> make_desktop_shortcuts(const AppConfig& config,
                                                  std::function<Result<std::filesystem::path>()> data_dir);

} // namespace shell::gtk
