#pragma once
// An in-memory stand-in for the shell, for testing the core without a display.

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/open_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fakes {

struct FakeWindowState {
    shell::WindowSettings settings;            // without the backdrop, which is only lent
    std::optional<shell::RgbaBuffer> backdrop; // a copy of it, as the shell makes one
    bool minimized = false;
    bool closed = false;
    bool focused = false;
    int drags = 0;
    // Events delivered to the page: (name, payload JSON).
    std::vector<std::pair<std::string, std::string>> events;
};

class FakeApp;

// An updater whose answers the test scripts; it records what it was asked to install.
class FakeUpdater final : public shell::Updater {
public:
    shell::Result<std::optional<shell::UpdateManifest>> check_answer = shell::fail("no answer scripted");
    shell::Status install_answer;
    int checks = 0;
    std::vector<shell::UpdateManifest> installs;

    shell::Result<std::optional<shell::UpdateManifest>> check() override
    {
        ++checks;
        return check_answer;
    }
    shell::Status download_and_install(const shell::UpdateManifest& manifest) override
    {
        installs.push_back(manifest);
        return install_answer;
    }
};

// Screens whose pixels the test chooses; a screen can be made to fail.
class FakeScreens final : public shell::ScreenSource {
public:
    struct Screen {
        shell::ScreenInfo info;
        shell::RgbaBuffer pixels;
        bool fails = false;
    };
    std::vector<Screen> screens;
    bool listing_fails = false;
    int captures = 0;
    // A source that can hold the screen as it is (as the X server can):
    // captures made while frozen read the pixels of the moment of freezing.
    bool can_freeze = false;
    bool frozen = false;
    int thaws = 0;
    std::vector<Screen> frozen_screens;

    // A source whose freeze is its capture (the portal), failing with this
    // reason when it is not empty.
    bool freeze_captures = false;
    std::string freeze_failure;
    int freezes = 0;

    // The windows the source reports, topmost first.
    std::vector<shell::DesktopRect> windows;
    shell::Result<std::vector<shell::DesktopRect>> window_frames() override { return windows; }

    bool freeze_is_capture() const override { return freeze_captures; }
    shell::Result<void> freeze() override
    {
        ++freezes;
        if (!freeze_failure.empty())
            return shell::fail(freeze_failure);
        if (!can_freeze)
            return shell::fail("freezing the screen is not supported");
        frozen = true;
        frozen_screens = screens;
        return {};
    }
    void thaw() override
    {
        frozen = false;
        ++thaws;
    }

    shell::Result<std::vector<shell::ScreenInfo>> list_screens() override
    {
        if (listing_fails)
            return shell::fail("no display");
        std::vector<shell::ScreenInfo> infos;
        for (auto& s : screens)
            infos.push_back(s.info);
        return infos;
    }
    shell::Result<shell::RgbaBuffer> capture(const shell::ScreenInfo& info) override
    {
        ++captures;
        for (auto& s : frozen ? frozen_screens : screens)
            if (s.info.name == info.name)
                return s.fails ? shell::Result<shell::RgbaBuffer>(shell::fail("screen went away")) : s.pixels;
        return shell::fail("unknown screen");
    }
};

class FakeWindow final : public shell::Window {
public:
    FakeWindow(FakeApp& app, std::string label) : m_app(app), m_label(std::move(label)) {}
    const std::string& label() const override { return m_label; }
    shell::Status close() override;
    shell::Status focus() override;
    // Each grab asked for and given back, in order.
    std::vector<bool> keyboard_grabs;
    shell::Status grab_keyboard(bool grab) override
    {
        keyboard_grabs.push_back(grab);
        return {};
    }
    shell::Status minimize() override;
    shell::Status hide() override { return {}; }
    shell::Status show() override
    {
        ++shown;
        return {};
    }
    std::atomic<int> withdrawn {0};
    std::atomic<int> shown {0};
    shell::Status withdraw() override
    {
        ++withdrawn;
        return {};
    }
    shell::Status start_dragging() override;
    shell::Status emit(const std::string& event, const std::string& payload_json) override;
    shell::Result<bool> is_visible() override { return true; }
    std::atomic<bool> selecting {false};
    shell::Result<bool> is_selecting() override { return selecting.load(); }
    shell::Result<std::string> title() override;
    shell::Result<shell::PhysicalPosition> outer_position() override { return shell::PhysicalPosition {}; }
    shell::Result<shell::PhysicalSize> inner_size() override { return shell::PhysicalSize {}; }
    shell::Result<double> scale_factor() override { return 1.0; }

private:
    FakeApp& m_app;
    std::string m_label;
};

// Tasks that a test never runs hold handles of the app that stores them, a
// cycle that would keep every such app alive past its test. Each app is
// registered while it lives, and at the end of every test the tasks still
// waiting are dropped, which lets the app go.
struct FakeAppRegistry {
    std::mutex mutex;
    std::set<FakeApp*> apps;
    static FakeAppRegistry& instance()
    {
        static FakeAppRegistry registry;
        return registry;
    }
    void drop_waiting_tasks();
};

class FakeApp final : public shell::App, public std::enable_shared_from_this<FakeApp> {
public:
    FakeApp()
    {
        auto& registry = FakeAppRegistry::instance();
        std::lock_guard lock(registry.mutex);
        registry.apps.insert(this);
    }
    ~FakeApp() override
    {
        auto& registry = FakeAppRegistry::instance();
        std::lock_guard lock(registry.mutex);
        registry.apps.erase(this);
    }

    // Window registry; the test adds, inspects and removes windows directly.
    std::map<std::string, FakeWindowState> windows;
    // Operations the test wants the shell to refuse, by name ("close", "focus", ...).
    std::set<std::string> refuse;
    std::vector<std::string> opened;
    std::optional<int> exit_status;
    std::string clipboard;
    std::mutex mutex;

    FakeScreens fake_screens;
    shell::ScreenSource& screens() override { return fake_screens; }

    std::shared_ptr<shell::Window> get_window(std::string_view label) override
    {
        std::lock_guard lock(mutex);
        auto found = windows.find(std::string(label));
        if (found == windows.end() || found->second.closed)
            return nullptr;
        return std::make_shared<FakeWindow>(*this, std::string(label));
    }

    shell::Result<std::shared_ptr<shell::Window>> build_window(const shell::WindowSettings& settings) override
    {
        std::lock_guard lock(mutex);
        if (refuse.count("build"))
            return shell::fail("refused to build");
        // A closed window has released its label.
        auto existing = windows.find(settings.label);
        if (existing != windows.end() && !existing->second.closed)
            return shell::fail("a window with label `" + settings.label + "` already exists");
        windows[settings.label] = FakeWindowState {};
        windows[settings.label].settings = settings;
        windows[settings.label].settings.backdrop = nullptr;
        if (settings.backdrop)
            windows[settings.label].backdrop = *settings.backdrop;
        return std::shared_ptr<shell::Window>(std::make_shared<FakeWindow>(*this, settings.label));
    }

    // Tasks wait until the test runs them, so a test can see what happens
    // before and after.
    void spawn(shell::Task task) override
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }

    // Delayed tasks wait, with their delay, until the test fires them.
    std::vector<std::pair<std::chrono::milliseconds, shell::Task>> delayed;
    void spawn_after(std::chrono::milliseconds delay, shell::Task task) override
    {
        std::lock_guard lock(mutex);
        delayed.emplace_back(delay, std::move(task));
    }
    // Moves every delayed task to the queue, as if their time had come.
    std::size_t fire_delayed()
    {
        std::lock_guard lock(mutex);
        std::size_t fired = delayed.size();
        for (auto& entry : delayed)
            tasks.push_back(std::move(entry.second));
        delayed.clear();
        return fired;
    }

    std::size_t run_tasks()
    {
        std::size_t ran = 0;
        for (;;) {
            shell::Task task;
            {
                std::lock_guard lock(mutex);
                if (tasks.empty())
                    return ran;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
            ++ran;
        }
    }

    shell::Status register_shortcut(const std::string& accelerator, const std::string& action,
                                    shell::ShortcutHandler handler) override
    {
        if (refuse.count(accelerator))
            return shell::fail("HotKey already registered");
        // An action registered again moves to the new combination.
        for (std::size_t i = 0; i < shortcut_actions.size(); ++i) {
            if (shortcut_actions[i] == action) {
                shortcuts[i] = {accelerator, std::move(handler)};
                return {};
            }
        }
        shortcuts.emplace_back(accelerator, std::move(handler));
        shortcut_actions.push_back(action);
        return {};
    }

    shell::Status register_shortcut_or_offer(const std::string& accelerator, const std::string& action,
                                             shell::ShortcutHandler handler) override
    {
        return register_shortcut(accelerator, action, std::move(handler));
    }

    // Questions offered on the session bus, by name.
    std::map<std::string, std::function<bool()>> questions;
    shell::Status offer_question(const std::string& action, std::function<bool()> handler) override
    {
        std::lock_guard lock(mutex);
        questions[action] = std::move(handler);
        return {};
    }

    // What the app told the session about its captures, in order.
    std::vector<shell::CaptureEvent> events;
    void announce(const shell::CaptureEvent& event) override
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }

    // Whether a tray host shows the icon; a test sets it.
    std::atomic<bool> tray_is_shown {true};
    bool tray_shown() override { return tray_is_shown; }

    // Whether the app asked to be started at login; unset until it asks.
    std::optional<bool> launch_at_login;
    shell::Status set_launch_at_login(bool enabled) override
    {
        if (refuse.count("launch_at_login"))
            return shell::fail("the autostart folder is read-only");
        launch_at_login = enabled;
        return {};
    }

    // The fake open applies the same scope as the app's configuration, with
    // the shell's own matcher.
    std::string open_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    shell::Status open(const std::string& target) override
    {
        if (auto allowed = shell::open_scope_check(open_scope, target); !allowed)
            return allowed;
        std::lock_guard lock(mutex);
        opened.push_back(target);
        return {};
    }
    shell::Status open_folder(const std::filesystem::path& folder) override
    {
        opened.push_back(folder.string());
        return {};
    }
    // Files opened and shown, prefixed "file:" and "show:".
    shell::Status open_file(const std::filesystem::path& file) override
    {
        if (refuse.count("open_file"))
            return shell::fail("no application opens this file");
        std::lock_guard lock(mutex);
        opened.push_back("file:" + file.string());
        return {};
    }
    shell::Status show_file(const std::filesystem::path& file) override
    {
        std::lock_guard lock(mutex);
        opened.push_back("show:" + file.string());
        return {};
    }
    std::vector<shell::Notification> notifications;
    shell::Status notify(const shell::Notification& notification) override
    {
        std::lock_guard lock(mutex);
        notifications.push_back(notification);
        return {};
    }
    shell::Status write_clipboard_text(const std::string& text) override
    {
        std::lock_guard lock(mutex);
        clipboard = text;
        return {};
    }
    shell::Result<std::string> read_clipboard_text() override { return clipboard; }
    std::vector<std::uint8_t> clipboard_png;
    shell::Status write_clipboard_png(const std::vector<std::uint8_t>& png) override
    {
        std::lock_guard lock(mutex);
        clipboard_png = png;
        return {};
    }
    // Where the application data folder is; empty means it cannot be resolved.
    std::filesystem::path data_dir = "/tmp/fake-app-data";
    shell::Result<std::filesystem::path> app_data_dir() override
    {
        if (data_dir.empty())
            return shell::fail("no home folder is known");
        return data_dir;
    }
    const std::string& version() const override { return m_version; }

    FakeUpdater fake_updater;
    // A real updater, when a test plugs one in; the fake otherwise.
    std::unique_ptr<shell::Updater> real_updater;
    shell::Updater& updater() override { return real_updater ? *real_updater : fake_updater; }

    // Ending the process would end the test; the fake unwinds instead.
    struct Exited {
        int status;
    };
    [[noreturn]] void exit(int status) override
    {
        exit_status = status;
        throw Exited {status};
    }

    std::deque<shell::Task> tasks;
    std::vector<std::pair<std::string, shell::ShortcutHandler>> shortcuts;
    std::vector<std::string> shortcut_actions; // the session names, in the same order

private:
    std::string m_version = "1.8.9";
};

inline void FakeAppRegistry::drop_waiting_tasks()
{
    std::deque<shell::Task> dropped;
    {
        std::lock_guard lock(mutex);
        for (FakeApp* app : apps) {
            std::lock_guard app_lock(app->mutex);
            for (auto& task : app->tasks)
                dropped.push_back(std::move(task));
            app->tasks.clear();
        }
    }
    // Destroyed outside the locks: the last handle of an app may go with them.
}

// Drops the waiting tasks after each test (registered once per program).
class DropWaitingTasks final : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { FakeAppRegistry::instance().drop_waiting_tasks(); }
};
inline const bool drop_waiting_tasks_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DropWaitingTasks);
    return true;
}();

inline shell::Status FakeWindow::close()
{
    std::lock_guard lock(m_app.mutex);
    if (m_app.refuse.count("close"))
        return shell::fail("refused to close");
    m_app.windows.at(m_label).closed = true;
    return {};
}
inline shell::Status FakeWindow::focus()
{
    std::lock_guard lock(m_app.mutex);
    if (m_app.refuse.count("focus"))
        return shell::fail("refused to focus");
    // The window closes just before the request arrives (a user closing it
    // while another opening is under way).
    if (m_app.refuse.count("focus_after_close")) {
        m_app.windows.at(m_label).closed = true;
        return shell::fail("the window is closed");
    }
    m_app.windows.at(m_label).focused = true;
    return {};
}
inline shell::Status FakeWindow::minimize()
{
    std::lock_guard lock(m_app.mutex);
    if (m_app.refuse.count("minimize"))
        return shell::fail("refused to minimize");
    m_app.windows.at(m_label).minimized = true;
    return {};
}
inline shell::Status FakeWindow::start_dragging()
{
    std::lock_guard lock(m_app.mutex);
    if (m_app.refuse.count("drag"))
        return shell::fail("refused to drag");
    m_app.windows.at(m_label).drags++;
    return {};
}
inline shell::Status FakeWindow::emit(const std::string& event, const std::string& payload_json)
{
    std::lock_guard lock(m_app.mutex);
    m_app.windows.at(m_label).events.emplace_back(event, payload_json);
    return {};
}
inline shell::Result<std::string> FakeWindow::title()
{
    std::lock_guard lock(m_app.mutex);
    return m_app.windows.at(m_label).settings.title;
}

// Collects the one answer a request gets.
struct Answer {
    int count = 0;
    bool resolved = false;
    nlohmann::json value;
};

inline shell::Responder capture_answer(std::shared_ptr<Answer> answer)
{
    return shell::Responder([answer](bool resolved, const nlohmann::json& value) {
        answer->count++;
        answer->resolved = resolved;
        answer->value = value;
    });
}

} // namespace fakes
