#include "shortcut_backends.hpp"

#include "../accelerator.hpp"
#include "../instance.hpp"
#include "../known_folders.hpp"
#include "desktop_shortcuts.hpp"
#include "../x11/global_shortcuts.hpp"
#include "session_actions.hpp"

#include <cstdio>
#include <map>

namespace shell::gtk {

namespace {

// X11: each action is a passive grab; it is also offered on the session bus
// (when there is one) for the command line and the desktop's own bindings.
class KeyGrabShortcuts final : public Shortcuts {
public:
    explicit KeyGrabShortcuts(const AppConfig& config) : m_actions(config.identifier) {}

    Status bind(const std::string& accelerator, const std::string& action, ShortcutHandler handler) override
    {
        auto previous = m_keys.find(action);
        const bool again = previous != m_keys.end();
        if (again && previous->second == accelerator)
            return {};
        // The new key is taken before the old one is let go, so that a
        // refused change leaves the action where it was.
        auto grabbed = m_grabs.add(accelerator, handler);
        if (!grabbed)
            return grabbed;
        if (again)
            (void)m_grabs.remove(previous->second);
        m_keys[action] = accelerator;
        if (again)
            return {};
        // The key works without it.
        if (auto offered = m_actions.add(action, std::move(handler)); !offered)
            std::fprintf(stderr, "%s is not offered on the session bus: %s\n", action.c_str(), offered.error().c_str());
        return {};
    }

    Status offer(const std::string& action, ShortcutHandler handler) override
    {
        return m_actions.add(action, std::move(handler));
    }

    Status offer_question(const std::string& action, std::function<bool()> handler) override
    {
        return m_actions.add_question(action, std::move(handler));
    }

    void announce(const CaptureEvent& event) override { m_actions.announce(event); }

    Status bind_key(const std::string& accelerator, ShortcutHandler handler) override
    {
        return m_grabs.add(accelerator, std::move(handler));
    }
    Status release_key(const std::string& accelerator) override { return m_grabs.remove(accelerator); }
    bool has_key(const std::string& accelerator) const override { return m_grabs.has(accelerator); }

private:
    GlobalShortcuts m_grabs;
    SessionActions m_actions;
    // The combination each action has now.
    std::map<std::string, std::string> m_keys;
};

// Wayland: each action is a session-bus method, and the desktop binds a key
// to it: Plasma's kglobalaccel at every start, GNOME's custom shortcuts once
// (they run this program with the action's option, which asks this instance
// over the session bus).
class DesktopShortcuts final : public Shortcuts {
public:
    DesktopShortcuts(const AppConfig& config, std::function<Result<std::filesystem::path>()> data_dir)
        : m_config(config), m_actions(config.identifier), m_data_dir(std::move(data_dir))
    {}

    Status bind(const std::string& accelerator, const std::string& action, ShortcutHandler handler) override
    {
        auto previous = m_keys.find(action);
        const bool again = previous != m_keys.end();
        if (!again) {
            auto offered = m_actions.add(action, handler);
            if (!offered)
                return offered;
        } else if (auto parsed = parse_accelerator(accelerator); !parsed) {
            return fail(parsed.error());
        } else if (previous->second == accelerator) {
            return {};
        }
        auto bound = bind_on_desktop(accelerator, action, std::move(handler), again);
        if (!bound)
            return bound;
        m_keys[action] = accelerator;
        return {};
    }

    Status offer(const std::string& action, ShortcutHandler handler) override
    {
        return m_actions.add(action, std::move(handler));
    }

    Status offer_question(const std::string& action, std::function<bool()> handler) override
    {
        return m_actions.add_question(action, std::move(handler));
    }

    void announce(const CaptureEvent& event) override { m_actions.announce(event); }

    Status bind_key(const std::string& accelerator, ShortcutHandler) override
    {
        return fail("a page cannot take " + accelerator
                    + " for itself in a Wayland session: its keys belong to "
                      "the desktop");
    }
    Status release_key(const std::string& accelerator) override
    {
        return fail("HotKey not registered: " + accelerator);
    }
    bool has_key(const std::string&) const override { return false; }

private:
    // `change`: the user moved the action to this key, so a failure is
    // theirs to see; at start it is only logged.
    Status bind_on_desktop(const std::string& accelerator, const std::string& action, ShortcutHandler handler,
                           bool change)
    {
        const std::string option = action_option(action);
        switch (current_desktop()) {
        case Desktop::kde: {
            if (!m_kde)
                m_kde = std::make_unique<KdeShortcuts>(m_config.identifier, m_config.product_name);
            auto added = m_kde->add(accelerator, action, std::move(handler), change);
            if (!added && !change)
                std::fprintf(stderr, "%s is not bound in Plasma: %s\n", accelerator.c_str(), added.error().c_str());
            return change ? added : Status {};
        }
        case Desktop::gnome: {
            if (change)
                return change_gnome_shortcut(accelerator, action, option);
            auto folder = m_data_dir();
            if (!folder)
                return {};
            auto added = add_gnome_shortcut(accelerator, action, option, *folder / "desktop-shortcuts");
            if (!added)
                std::fprintf(stderr, "%s is not bound in GNOME: %s\n", accelerator.c_str(), added.error().c_str());
            else if (!added->empty())
                std::printf("%s\n", added->c_str());
            return {};
        }
        case Desktop::other:
            break;
        }
        if (change)
            return fail("this desktop binds keys in its own settings: bind `" + program_path().string() + " " + option
                        + "` to " + accelerator + " there");
        return {};
    }

    const AppConfig& m_config;
    SessionActions m_actions;
    std::function<Result<std::filesystem::path>()> m_data_dir;
    std::unique_ptr<KdeShortcuts> m_kde;
    std::map<std::string, std::string> m_keys;
};

} // namespace

std::unique_ptr<Shortcuts> make_key_grab_shortcuts(const AppConfig& config)
{
    return std::make_unique<KeyGrabShortcuts>(config);
}

std::unique_ptr<Shortcuts> make_desktop_shortcuts(const AppConfig& config,
                                                  std::function<Result<std::filesystem::path>()> data_dir)
{
    return std::make_unique<DesktopShortcuts>(config, std::move(data_dir));
}

} // namespace shell::gtk
