#include "overlay.hpp"
#include "shortcuts.hpp"

#include "../core/overlay_targets.hpp"
#include "edit_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace lumivora::ui {

using core::DesktopBounds;
using core::FrameStore;
using core::RgbaImage;
using core::StoredFrame;

namespace {

constexpr auto release_poll = std::chrono::milliseconds(50);
constexpr int release_wait_ms = 1500;
constexpr auto auto_close_delay = std::chrono::seconds(30);

// Identifies the overlay window that is open now, so that an auto-close
// timer closes only the overlay it was armed for.
std::atomic<std::uint64_t> current_overlay {0};
// The overlay last closed by hand; its auto-close timer ends at once.
std::atomic<std::uint64_t> closed_overlay {0};
// Auto-close timers wait on this. It lives as long as the process: a timer
// still waiting when the program ends must not find it destroyed.
struct AutoCloseWake {
    std::mutex mutex;
    std::condition_variable wake;
};
AutoCloseWake& auto_close_wake()
{
    static auto* shared = new AutoCloseWake();
    return *shared;
}

void overlay_closed()
{
    {
        std::lock_guard lock(auto_close_wake().mutex);
        closed_overlay.store(current_overlay.load());
    }
    auto_close_wake().wake.notify_all();
}

shell::WindowSettings overlay_window(const DesktopBounds& bounds, const RgbaImage* backdrop,
                                     std::vector<shell::DesktopRect> targets)
{
    shell::WindowSettings window;
    window.label = overlay_label;
    window.page = "./screens/overlay.html";
    window.position = shell::LogicalPosition {static_cast<double>(bounds.x), static_cast<double>(bounds.y)};
    window.width = static_cast<double>(bounds.width);
    window.height = static_cast<double>(bounds.height);
    window.physical_geometry = true;
    window.resizable = false;
    window.visible = true;
    window.transparent = true;
    window.decorations = false;
    window.always_on_top = true;
    window.focused = true;
    window.skip_taskbar = true;
    window.backdrop = backdrop;
    // The page's own look: rgba(51, 51, 51, 0.65) outside the selection and
    // a 2 px dashed red border, drawn natively from the first frame to the
    // last; a desktop-sized page takes seconds to draw its first frame at 4K.
    window.veil = {51, 51, 51, 166};
    window.selection_border = {255, 0, 0, 255};
    window.takes_input = true;
    window.pick_targets = std::move(targets);
    return window;
}

// The overlay's frame is dropped this long after the overlay closed without
// using it: the page's own close follows its region request at once, and
// that request must still find the frame.
constexpr auto unused_frame_delay = std::chrono::seconds(3);

// Called as the overlay closes, before any newer one begins.
void drop_frame_later(const shell::AppHandle& app)
{
    auto store = app->state<FrameStore>();
    if (!store)
        return;
    std::thread([store, ticket = store->newest()] {
        std::this_thread::sleep_for(unused_frame_delay);
        store->discard(ticket);
    }).detach();
}

void arm_auto_close(const shell::AppHandle& app, std::uint64_t overlay)
{
    // The timer holds the application weakly: a program that ends while it
    // waits must not be kept alive, nor ended, by this thread.
    std::thread([weak = std::weak_ptr<shell::App>(app), overlay] {
        // True once this overlay was closed or replaced.
        auto ended = [overlay](std::chrono::milliseconds wait) {
            std::unique_lock lock(auto_close_wake().mutex);
            return auto_close_wake().wake.wait_for(lock, wait, [overlay] {
                return current_overlay.load() != overlay || closed_overlay.load() == overlay;
            });
        };
        if (ended(auto_close_delay))
            return;
        // A drag in progress is the user's: the overlay waits for the
        // button's release, which saves the selection (the page then closes
        // the overlay) or, for one too small, leaves it open to be closed.
        auto app = weak.lock();
        if (!app)
            return;
        bool dragged = false;
        for (;;) {
            auto window = current_overlay.load() == overlay ? app->get_window(overlay_label) : nullptr;
            if (!window)
                return;
            auto selecting = window->is_selecting();
            if (!selecting || !*selecting)
                break;
            dragged = true;
            if (ended(std::chrono::milliseconds(100)))
                return;
        }
        if (dragged && ended(std::chrono::seconds(3)))
            return;
        if (auto window = current_overlay.load() == overlay ? app->get_window(overlay_label) : nullptr) {
            std::printf("Auto-closing overlay window after timeout\n");
            if (window->close()) {
                app->announce(shell::CaptureEvent::overlay_closed(shell::OverlayEnd::auto_closed));
                drop_frame_later(app);
            }
        }
    }).detach();
}

// A capture that failed leaves the user with nothing on screen; the desktop
// tells them why. A refusal of the desktop's screenshot permission is kept by
// the desktop, so the text says how to be asked again.
void notify_capture_failed(const shell::AppHandle& app, const std::string& reason)
{
    app->announce(shell::CaptureEvent::capture_failed(reason));
    std::string body = reason;
    std::string key = capture_shortcut(app);
    if (key.empty())
        key = default_capture_shortcut;
    if (reason.find("stopped waiting for an answer") != std::string::npos)
        body = "The desktop stopped waiting for an answer to its question whether Lumivista may take screenshots, "
               "so an answer given there now does nothing. Close that question if it still shows, then press "
               + key + " again to be asked again.";
    else if (reason.find("portal refused") != std::string::npos)
        body = "The desktop did not allow Lumivista to take screenshots, and keeps that answer. To be asked again, "
               "remove it with: gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
               "--object-path /org/freedesktop/impl/portal/PermissionStore --method "
               "org.freedesktop.impl.portal.PermissionStore.DeletePermission screenshot screenshot ''";
    if (auto shown = app->notify({"Screenshot failed", body, {}}); !shown)
        std::printf("Failed to show a notification: %s\n", shown.error().c_str());
}

} // namespace

void listen_for_screenshot_questions(const shell::AppHandle& app)
{
    std::weak_ptr<shell::App> weak = app;
    app->screens().set_question_listener([weak] {
        auto handle = weak.lock();
        if (!handle)
            return;
        std::printf("The desktop asks whether Lumivista may take screenshots\n");
        auto shown = handle->notify({"Allow Lumivista to take screenshots?",
                                     "The desktop is asking whether Lumivista may take screenshots. Choose Allow in "
                                     "its question now: it waits about 25 seconds for your answer.",
                                     {}});
        if (!shown)
            std::printf("Failed to show a notification: %s\n", shown.error().c_str());
    });
}

namespace {

// Stores the frame of the overlay's own capture, or, when it failed, none:
// a new overlay never falls back to what an older one left.
void store_capture(FrameStore& store, FrameStore::Ticket ticket, shell::Result<RgbaImage> captured,
                   const DesktopBounds& bounds)
{
    if (!captured) {
        std::printf("❌ Failed to capture full desktop: %s\n", captured.error().c_str());
        store.finish(ticket, std::nullopt);
        return;
    }
    std::uint32_t width = captured->width, height = captured->height;
    store.finish(ticket, StoredFrame {std::move(*captured), bounds.x, bounds.y});
    std::printf("Initial full-desktop capture stored: %ux%u at origin (%d, %d)\n", width, height, bounds.x, bounds.y);
}

// The desktop is held as it is now inside the display server (the screen
// source has frozen it), the window shows that copy at once, and the frame
// is read from the same copy afterwards, off this thread, so that the first
// frame waits for no pixel to pass through this process. The store's ticket
// is taken before the window is shown: a selection made meanwhile waits for
// this capture instead of missing it.
void open_over_frozen_desktop(const shell::AppHandle& app, FrameStore& store, FrameStore::Ticket ticket,
                              const std::vector<shell::ScreenInfo>& screens, const DesktopBounds& bounds,
                              std::vector<shell::DesktopRect> targets, std::shared_ptr<shell::Editor> editor)
{
    shell::ScreenSource& source = app->screens();
    shell::WindowSettings window = overlay_window(bounds, nullptr, std::move(targets));
    window.editor = std::move(editor);
    window.backdrop_from_frozen_screen = true;
    auto built = app->build_window(window);
    if (!built) {
        source.thaw();
        store.finish(ticket, std::nullopt);
        std::printf("❌ Failed to create overlay window: %s\n", built.error().c_str());
        app->announce(shell::CaptureEvent::capture_failed("Failed to create overlay window: " + built.error()));
        return;
    }
    std::uint64_t overlay = current_overlay.fetch_add(1) + 1;
    std::printf("✅ Overlay window created successfully.\n");
    app->announce(shell::CaptureEvent::overlay_shown());
    app->spawn([app, &store, ticket, screens, bounds, overlay] {
        shell::ScreenSource& frozen = app->screens();
        auto captured = capture_desktop(frozen, screens, bounds);
        frozen.thaw();
        std::string failure = captured ? std::string() : captured.error();
        store_capture(store, ticket, std::move(captured), bounds);
        if (!failure.empty()) {
            // Nothing could be saved from this overlay: it goes at once. The
            // session hears why before it hears that it went.
            bool closed = false;
            if (auto window = current_overlay.load() == overlay ? app->get_window(overlay_label) : nullptr)
                closed = window->close().ok();
            notify_capture_failed(app, failure);
            if (closed)
                app->announce(shell::CaptureEvent::overlay_closed(shell::OverlayEnd::failed));
            return;
        }
        arm_auto_close(app, overlay);
    });
}

} // namespace

shell::Result<RgbaImage> capture_desktop(shell::ScreenSource& source, const std::vector<shell::ScreenInfo>& screens,
                                         const DesktopBounds& bounds)
{
    if (core::is_whole_desktop(screens, bounds)) {
        auto captured = source.capture(screens[0]);
        if (!captured)
            return shell::fail("Failed to capture screen: " + captured.error());
        return captured;
    }
    RgbaImage frame;
    frame.width = static_cast<std::uint32_t>(bounds.width);
    frame.height = static_cast<std::uint32_t>(bounds.height);
    frame.pixels.assign(static_cast<size_t>(frame.width) * frame.height * 4, 0);
    for (const auto& screen : screens) {
        auto captured = source.capture(screen);
        if (!captured)
            return shell::fail("Failed to capture screen: " + captured.error());
        core::overlay_image(frame, *captured, std::int64_t(screen.x) - bounds.x, std::int64_t(screen.y) - bounds.y);
    }
    return frame;
}

void create_overlay(const shell::AppHandle& app, OverlayMode mode)
{
    if (auto store = app->state<FrameStore>())
        create_overlay(app, *store, mode);
}

shell::Status force_close_overlay(const shell::AppHandle& app, shell::OverlayEnd how)
{
    auto window = app->get_window(overlay_label);
    if (!window)
        return {};
    std::printf("Force closing overlay window\n");
    auto closed = window->close();
    if (closed) {
        app->announce(shell::CaptureEvent::overlay_closed(how));
        overlay_closed();
        drop_frame_later(app);
    }
    return closed;
}

void close_overlay_by_shortcut(const shell::AppHandle& app)
{
    if (auto window = app->get_window(overlay_label)) {
        std::printf("Force closing overlay with shortcut\n");
        if (window->close()) {
            app->announce(shell::CaptureEvent::overlay_closed(shell::OverlayEnd::force_closed));
            overlay_closed();
            drop_frame_later(app);
        }
    }
}

void create_overlay(const shell::AppHandle& app, FrameStore& store, OverlayMode mode)
{
    auto screens = app->screens().list_screens();
    if (!screens) {
        std::printf("❌ Failed to get screens: %s\n", screens.error().c_str());
        app->announce(shell::CaptureEvent::capture_failed("Failed to get screens: " + screens.error()));
        return;
    }
    if (screens->empty()) {
        std::printf("❌ Failed to get screens: no screens found\n");
        app->announce(shell::CaptureEvent::capture_failed("Failed to get screens: no screens found"));
        return;
    }
    DesktopBounds bounds = core::desktop_bounds(*screens);
    std::printf("🪟 Creating overlay at (%d, %d) size: %dx%d\n", bounds.x, bounds.y, bounds.width, bounds.height);

    // Pressed again while an overlay is open: the new overlay shows the
    // picture the user is looking at, which is that overlay's own frame. A
    // new capture now could catch the old overlay's dimming before the
    // desktop underneath has repainted. Without a frame (its capture
    // failed) the desktop is captured again.
    std::optional<StoredFrame> shown;
    if (app->get_window(overlay_label))
        shown = store.copy();
    bool reuse = shown && shown->origin_x == bounds.x && shown->origin_y == bounds.y
                 && shown->image.width == static_cast<std::uint32_t>(bounds.width)
                 && shown->image.height == static_cast<std::uint32_t>(bounds.height);

    auto closed = force_close_overlay(app, shell::OverlayEnd::replaced);
    if (!closed)
        std::printf("Failed to close overlay: %s\n", closed.error().c_str());
    int elapsed = 0;
    while (app->get_window(overlay_label) && elapsed < release_wait_ms) {
        std::this_thread::sleep_for(release_poll);
        elapsed += static_cast<int>(release_poll.count());
    }
    if (elapsed >= release_wait_ms)
        std::printf("⚠️ Timeout waiting for overlay window to be released. Proceeding anyway...\n");

    // From here on the store holds this overlay's frame or none.
    FrameStore::Ticket ticket = store.begin();

    // The windows as they are now, before the overlay covers them: a click
    // picks one of them.
    shell::ScreenSource& source = app->screens();
    std::vector<shell::DesktopRect> targets;
    if (auto picks = app->state<core::OverlayTargets>()) {
        auto windows = source.window_frames();
        if (!windows)
            std::printf("The windows cannot be listed: %s\n", windows.error().c_str());
        picks->set(bounds, *screens, windows ? *windows : std::vector<shell::DesktopRect> {});
        targets = picks->windows();
    }
    std::shared_ptr<shell::Editor> editor;
    if (mode == OverlayMode::edit) {
        std::printf("Capture and Edit\n");
        // The session copies the frame from the store it was stored in.
        auto shared = app->state<FrameStore>();
        editor = std::make_shared<EditSession>(app, shared && shared.get() == &store ? shared : nullptr);
    }

    // The desktop is held as it is now inside the display server, the window
    // shows that copy at once, and the frame is read from the same copy
    // afterwards: the overlay never appears in its own picture, and no
    // pixel has to pass through this process before the first frame. Where
    // the screen cannot be frozen, it is photographed before the window
    // exists instead.
    shell::Result<void> freeze = reuse ? shell::Result<void>(shell::fail("reused")) : source.freeze();
    if (freeze) {
        open_over_frozen_desktop(app, store, ticket, *screens, bounds, std::move(targets), std::move(editor));
        return;
    }
    shell::Result<RgbaImage> captured = shell::fail("Failed to capture screen: " + freeze.error());
    if (reuse)
        captured = std::move(shown->image);
    else if (!source.freeze_is_capture())
        captured = capture_desktop(source, *screens, bounds);
    if (!captured) {
        // Nothing to select from: no window at all, rather than a blank one
        // that ignores the user.
        std::string failure = captured.error();
        store_capture(store, ticket, std::move(captured), bounds);
        notify_capture_failed(app, failure);
        return;
    }
    // The shell reads the backdrop only while it builds the window, so the
    // capture is lent rather than copied.
    shell::WindowSettings window = overlay_window(bounds, &*captured, std::move(targets));
    window.editor = std::move(editor);
    auto built = app->build_window(window);
    if (!built) {
        store.finish(ticket, std::nullopt);
        std::printf("❌ Failed to create overlay window: %s\n", built.error().c_str());
        app->announce(shell::CaptureEvent::capture_failed("Failed to create overlay window: " + built.error()));
        return;
    }
    std::uint64_t overlay = current_overlay.fetch_add(1) + 1;
    std::printf("✅ Overlay window created successfully.\n");
    app->announce(shell::CaptureEvent::overlay_shown());
    store_capture(store, ticket, std::move(captured), bounds);
    arm_auto_close(app, overlay);
}

} // namespace lumivora::ui
