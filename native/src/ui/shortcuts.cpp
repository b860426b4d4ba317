/*
 * Decides which key combination opens the capture overlay, registers it, and lets it be moved
 * while the program runs. At start the force-close key is registered first, then the stored
 * capture key or the default one, then the Capture and Edit key. A later change passes the same
 * check as a stored key and, once registered, is announced to an open dashboard. The combination
 * in force is kept in the app's managed CaptureShortcut behind its mutex; an empty text there
 * means that no capture key has been registered yet.
 */
#include "shortcuts.hpp"

#include "../command_line.hpp"
#include "../core/settings.hpp"
#include "../fatal.hpp"
#include "overlay.hpp"
#include "welcome_page.hpp"
#include "shell/accelerator.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace lumivora::ui {

namespace {

// Key names as the key grab resolves them, beyond letters, digits and
// function keys.
constexpr std::array<std::string_view, 24> named_keys
    = {"Space", "Print", "Return", "Tab",     "BackSpace", "Delete", "Insert", "Home",
       "End",   "Prior", "Next",   "Page_Up", "Page_Down", "Up",     "Down",   "Left",
       "Right", "Pause", "Menu",   "Escape",  "minus",     "equal",  "comma",  "period"};

// F1 to F24. The number is built digit by digit, so F12 gives 1, then 1 * 10 + 2 = 12; F0 and F25
// fall outside the range.
bool is_function_key(const std::string& key)
{
    if (key.size() < 2 || key.size() > 3 || key[0] != 'F')
        return false;
    int number = 0;
    for (char c : key.substr(1)) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 24;
}

bool is_known_key(const std::string& key)
{
    // A single character is settled here, so a lone F counts as the letter, and a lower-case
    // letter is refused.
    if (key.size() == 1)
        return (key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9');
    return is_function_key(key) || std::find(named_keys.begin(), named_keys.end(), key) != named_keys.end();
}

// The handler holds the app weakly, so it does not itself keep the app alive; a press after the
// app is gone does nothing.
shell::ShortcutHandler capture_handler(const shell::AppHandle& app)
{
    std::weak_ptr<shell::App> weak = app;
    return [weak] {
        if (auto handle = weak.lock())
            create_overlay(handle);
    };
}

// Capture and Edit has a key of its own, after the capture key; a program
// that already holds it keeps it, and the tray item and the dashboard still
// open the editor.
void register_edit_shortcut(const shell::AppHandle& app)
{
    std::weak_ptr<shell::App> weak = app;
    auto edit = app->register_shortcut_or_offer(edit_shortcut, session_action(StartAction::capture_edit), [weak] {
        if (auto handle = weak.lock())
            create_overlay(handle, OverlayMode::edit);
    });
    if (!edit)
        std::printf("The Capture and Edit shortcut %s cannot be used: %s\n", edit_shortcut, edit.error().c_str());
}

} // namespace

shell::Status check_capture_shortcut(const std::string& accelerator)
{
    auto parsed = shell::parse_accelerator(accelerator);
    if (!parsed)
        return shell::fail("“" + accelerator + "” is not a key combination such as Ctrl+Shift+P");
    if (!is_known_key(parsed->key))
        return shell::fail("“" + accelerator + "” ends in a key this program does not know: " + parsed->key);
    // A grab on Ctrl+C would open the overlay wherever the user copies, and
    // inside Capture and Edit throw the drawing away.
    if (std::string use = shell::common_use(*parsed); !use.empty())
        return shell::fail("“" + accelerator + "” already means " + use
                           + " in every program; choose another combination");
    // Shift alone does not count as a modifier: Shift+A is ordinary typing and is refused, while
    // Shift+F9 gets past this test.
    if (!parsed->ctrl && !parsed->alt && !parsed->super && !is_function_key(parsed->key) && parsed->key != "Print")
        return shell::fail("“" + accelerator
                           + "” would take that key from every program: add Ctrl, Alt or Super, or use a "
                             "function key or Print");
    // This program's own keys: the other shortcuts, and the editor's keys
    // beyond the common ones above.
    struct Own {
        const char* combination;
        const char* does;
    };
    for (const Own& own :
         {Own {force_close_shortcut, "closes the capture overlay"}, Own {edit_shortcut, "opens Capture and Edit"},
          Own {"Ctrl+Shift+C", "copies the text in Capture and Edit"}}) {
        // The parsed forms are compared rather than the texts, so the result does not hang on how
        // the user wrote the combination.
        auto taken = shell::parse_accelerator(own.combination);
        if (taken && shell::same_combination(*parsed, *taken))
            return shell::fail("“" + accelerator + "” " + own.does + "; choose another combination");
    }
    return {};
}

// Changes only the running program: no settings are written here, so a caller that wants the key
// to last past a restart must store it as well.
shell::Status change_capture_shortcut(const shell::AppHandle& app, const std::string& accelerator)
{
    if (auto valid = check_capture_shortcut(accelerator); !valid)
        return valid;
    auto current = app->state<CaptureShortcut>();
    if (!current)
        return {};
    // Held through the registration and the event, so that two changes cannot interleave. The
    // mutex is not recursive: nothing called from here on this thread may call capture_shortcut.
    std::lock_guard lock(current->mutex);
    if (current->accelerator.empty() || current->accelerator == accelerator)
        return {};
    auto moved = app->register_shortcut(accelerator, session_action(StartAction::capture), capture_handler(app));
    if (!moved)
        return shell::fail("“" + accelerator + "” cannot be used: " + moved.error());
    std::printf("Capture shortcut changed from %s to %s\n", current->accelerator.c_str(), accelerator.c_str());
    // Written only after the registration succeeded, so a refused combination leaves the old text
    // in place.
    current->accelerator = accelerator;
    // An open dashboard shows the key in force.
    if (auto dashboard = app->get_window(welcome_label))
        (void)dashboard->emit(capture_key_changed_event, nlohmann::json(accelerator).dump());
    return {};
}

std::string capture_shortcut(const shell::AppHandle& app)
{
    auto current = app->state<CaptureShortcut>();
    if (!current)
        return {};
    // The text is copied out while the lock is held, because a change may replace it from another
    // thread.
    std::lock_guard lock(current->mutex);
    return current->accelerator;
}

void register_shortcuts(const shell::AppHandle& app)
{
    std::weak_ptr<shell::App> weak = app;
    auto force_close = app->register_shortcut(force_close_shortcut, session_action(StartAction::force_close), [weak] {
        if (auto handle = weak.lock())
            close_overlay_by_shortcut(handle);
    });
    if (!force_close)
        fatal(app, "Failed to register force close hotkey", force_close.error());

    // Until this has run, change_capture_shortcut sees an empty text and reports success without
    // registering anything.
    auto remember = [&](const std::string& accelerator) {
        if (auto current = app->state<CaptureShortcut>()) {
            std::lock_guard lock(current->mutex);
            current->accelerator = accelerator;
        }
    };
    // Read without writing: nothing is created at start when there is no
    // settings file yet.
    auto stored = core::read_user_settings();
    std::string wanted = stored ? stored->global_hotkey : default_capture_shortcut;
    // A stored combination goes through the full check again, since the file may hold anything: a
    // stored Ctrl+Alt+X is refused as the force-close key, and capture falls back to the default.
    if (wanted != default_capture_shortcut) {
        auto valid = check_capture_shortcut(wanted);
        auto capture = valid
                           ? app->register_shortcut(wanted, session_action(StartAction::capture), capture_handler(app))
                           : valid;
        // Either failure, of the check or of the registration, ends up in this one result, so the
        // message below can give its reason.
        if (capture) {
            remember(wanted);
            register_edit_shortcut(app);
            return;
        }
        std::printf("The capture shortcut %s cannot be used (%s); using %s\n", wanted.c_str(), capture.error().c_str(),
                    default_capture_shortcut);
    }
    auto capture
        = app->register_shortcut(default_capture_shortcut, session_action(StartAction::capture), capture_handler(app));
    if (!capture)
        fatal(app, "Failed to register shortcut", capture.error());
    remember(default_capture_shortcut);
    register_edit_shortcut(app);
}

} // namespace lumivora::ui
