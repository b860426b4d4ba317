// The application's windows as the core sees them: references by label, and
// the window operations the page interface shares.

#include "app_parts.hpp"

#include "display_backend.hpp"
#include "picker.hpp"
#include "ui_thread.hpp"

#include <chrono>
#include <thread>

namespace shell::gtk {

namespace {

// Added to every withdraw that found its window, even when the frame was gone at the first look.
constexpr std::chrono::milliseconds withdraw_settle {150};
// The longest withdraw polls for the frame. Passing it is not an error: withdraw goes on and still
// reports success.
constexpr std::chrono::milliseconds frame_wait {2000};
constexpr std::chrono::milliseconds frame_poll {10};

// A window reference by label; every operation looks the label up again on the UI thread.
class GtkWindowRef final : public Window {
public:
    // With a serial, the reference is to that one window and never to a
    // later one under the same label.
    GtkWindowRef(std::weak_ptr<GtkApp> app, std::string label, std::uint64_t serial)
        : m_app(std::move(app)), m_label(std::move(label)), m_serial(serial)
    {}

    // Needs no trip to the UI thread: the label is set in the constructor and not changed
    // afterwards.
    const std::string& label() const override { return m_label; }

    Status close() override
    {
        return with_entry<void>([](GtkApp& app, WindowEntry& e) { return app.close_entry(e); });
    }
    Status focus() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            GdkWindow* gdk_window = gtk_widget_get_window(e.window);
            // A GTK widget has no GdkWindow until it is realized, so a window that was created but
            // not yet shown can end here.
            if (!gdk_window)
                return fail("the window is not realized");
            // The time is GDK_CURRENT_TIME when GTK is not handling an event at this moment.
            gdk_window_focus(gdk_window, gtk_get_current_event_time());
            return {};
        });
    }
    Status minimize() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            gtk_window_iconify(GTK_WINDOW(e.window));
            return {};
        });
    }
    Status hide() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            gtk_widget_hide(e.window);
            return {};
        });
    }
    // Hides the window and returns when its picture should be off the screen, for callers about to
    // capture what lies beneath. The sleeps are on the calling thread and each poll is its own
    // short trip to the UI thread, so a caller on another thread leaves the UI running in between.
    Status withdraw() override
    {
        auto frame = with_entry<unsigned long>([](GtkApp&, WindowEntry& e) -> Result<unsigned long> {
            // Asked before hiding, because the window manager may drop the frame as soon as the
            // window is unmapped.
            const unsigned long frame = display_backend().wm_frame_of(e.window);
            gtk_widget_hide(e.window);
            // Once this returns the display server has unmapped the window.
            gdk_display_sync(gtk_widget_get_display(e.window));
            return frame;
        });
        // A missing window or an ended application fails here, before any waiting.
        if (!frame)
            return fail(frame.error());
        // The window manager takes down its frame when it gets to it, busy
        // or not.
        const auto deadline = std::chrono::steady_clock::now() + frame_wait;
        // The frame is checked before the clock, so one already gone costs no sleep. The poll uses
        // the frame's id and not the entry, so it does not depend on the window still being found
        // under its label.
        while (!run_on_ui([&] { return display_backend().wm_frame_gone(*frame); })
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(frame_poll);
        // Then the windows beneath repaint themselves (or the compositor
        // draws its next frame); nothing tells a client when that is done,
        // so the picture waits this long.
        std::this_thread::sleep_for(withdraw_settle);
        return {};
    }
    Status show() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) -> Status {
            gtk_widget_show(e.window);
            return {};
        });
    }
    Status start_dragging() override
    {
        return with_entry<void>([](GtkApp&, WindowEntry& e) { return begin_move_drag(e.window); });
    }
    Status emit(const std::string& event, const std::string& payload_json) override
    {
        return with_entry<void>([&](GtkApp&, WindowEntry& e) -> Status {
            // An entry can exist without a web view; there is then nobody to deliver the event to.
            if (!e.view)
                return fail("window `" + m_label + "` shows no page");
            deliver_page_event(e.view, event, payload_json);
            return {};
        });
    }
    // Takes or gives back the seat's keyboard for this window. The pointer is left out of the
    // grab, so the mouse keeps working elsewhere.
    Status grab_keyboard(bool grab) override
    {
        return with_entry<void>([grab](GtkApp&, WindowEntry& e) -> Status {
            GdkWindow* gdk_window = gtk_widget_get_window(e.window);
            // GDK refuses a grab on a window that is not mapped; testing first gives that case its
            // own message. The test also applies to a release.
            if (!gdk_window || !gtk_widget_get_mapped(e.window))
                return fail("the window is not shown");
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e.window));
            if (!grab) {
                // The overlay's own grab is not this one to give back.
                if (!e.input_grabbed)
                    gdk_seat_ungrab(seat);
                // Success also when the overlay's grab was left in place, so this does not tell
                // the caller that the keyboard is free.
                return {};
            }
            GdkGrabStatus status = gdk_seat_grab(seat, gdk_window, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr,
                                                 nullptr, nullptr, nullptr);
            if (status != GDK_GRAB_SUCCESS)
                return fail("the keyboard is held by another program");
            return {};
        });
    }
    Result<bool> is_visible() override
    {
        // This is the widget's visible flag, which minimizing does not clear: an iconified window
        // still answers true.
        return with_entry<bool>(
            [](GtkApp&, WindowEntry& e) -> Result<bool> { return gtk_widget_get_visible(e.window) != FALSE; });
    }
    Result<bool> is_selecting() override
    {
        return with_entry<bool>([](GtkApp&, WindowEntry& e) -> Result<bool> {
            Picker* picker = picker_of(e.window);
            // A window without a picker answers false and is not an error.
            return picker && picker_is_selecting(picker);
        });
    }
    Result<std::string> title() override
    {
        return with_entry<std::string>([](GtkApp&, WindowEntry& e) -> Result<std::string> {
            const char* title = gtk_window_get_title(GTK_WINDOW(e.window));
            // GTK gives null for a window without a title, and a std::string must not be built
            // from null. The copy is needed because GTK owns the text.
            return std::string(title ? title : "");
        });
    }
    Result<PhysicalPosition> outer_position() override
    {
        return with_entry<PhysicalPosition>([](GtkApp&, WindowEntry& e) { return window_outer_position(e.window); });
    }
    Result<PhysicalSize> inner_size() override
    {
        return with_entry<PhysicalSize>([](GtkApp&, WindowEntry& e) { return window_inner_size(e.window); });
    }
    Result<double> scale_factor() override
    {
        return with_entry<double>([](GtkApp&, WindowEntry& e) -> Result<double> {
            return static_cast<double>(gtk_widget_get_scale_factor(e.window));
        });
    }

private:
    // The one way from a reference to its window: hops to the UI thread, locks the application,
    // finds the entry and runs the operation on it. Capturing by reference works because run_on_ui
    // hands back the closure's result, so the closure has finished before these locals go away.
    // The entry reference must not be kept beyond the operation.
    template <typename T, typename F>
    Result<T> with_entry(F&& operation)
    {
        return run_on_ui([&]() -> Result<T> {
            auto app = m_app.lock();
            if (!app)
                return fail("the application has ended");
            // Serial 0 stands for no serial and takes whichever window holds the label now.
            WindowEntry* entry = m_serial ? app->find_entry(m_label, m_serial) : app->find_entry(m_label);
            if (!entry)
                return fail("window `" + m_label + "` not found");
            return operation(*app, *entry);
        });
    }

    // Weak, so that a reference kept by the core does not keep the application alive after its
    // end.
    std::weak_ptr<GtkApp> m_app;
    std::string m_label;
    std::uint64_t m_serial;
};

} // namespace

// Looks nothing up, so a label without a window still gives a reference; the failure comes with
// the first operation on it.
std::shared_ptr<Window> make_window_ref(std::weak_ptr<GtkApp> app, std::string label, std::uint64_t serial)
{
    return std::make_shared<GtkWindowRef>(std::move(app), std::move(label), serial);
}

// Hands the move over to the window manager, starting from where the pointer is now. Must run on
// the UI thread. GTK reports no outcome, so success means the request was made.
Status begin_move_drag(GtkWidget* window)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
    return {};
}

Result<PhysicalPosition> window_outer_position(GtkWidget* window)
{
    // An origin stored on the window wins over what GDK reports. It is already in physical pixels
    // and is returned without scaling.
    if (auto* origin = static_cast<PhysicalPosition*>(g_object_get_data(G_OBJECT(window), output_origin_key)))
        return *origin;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window)
        return fail("the window is not realized");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    int scale = gtk_widget_get_scale_factor(window);
    // GDK counts in application pixels: a frame at (100, 50) with scale 2 gives (200, 100).
    return PhysicalPosition {frame.x * scale, frame.y * scale};
}

// The size without the window manager's decorations, in physical pixels: 800 x 600 at scale 2
// gives 1600 x 1200. Unlike the position, it needs no realized window.
Result<PhysicalSize> window_inner_size(GtkWidget* window)
{
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    int scale = gtk_widget_get_scale_factor(window);
    return PhysicalSize {width * scale, height * scale};
}

} // namespace shell::gtk
