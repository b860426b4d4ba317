/*
 * Shows the progress of an update download in a small GTK window, driven by calls that may come
 * from another thread. Each call stores plain numbers in a shared state or posts a function to the
 * UI thread, where the window is built, redrawn and destroyed. The posted functions hold the state
 * by shared pointer, so they can still run after the ProgressWindow itself is gone.
 */
#include "update_progress.hpp"

#include "ui_thread.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace shell::gtk {

namespace {

// Widgets are touched on the UI thread only; the counters are written by the
// downloading thread and read there.
struct ProgressState {
    std::string product;
    RgbaImageView icon;
    // Both pointers are set together in started and cleared by the window's destroy handler; null
    // means that no window is up.
    GtkWidget* window = nullptr;
    GtkWidget* bar = nullptr;
    std::atomic<std::uint64_t> received {0};
    // Zero stands for a size that is not known, and the bar then pulses instead of filling.
    std::atomic<std::uint64_t> total {0};
    // Set while a redraw is queued, so a fast download does not flood the loop.
    std::atomic<bool> redraw_queued {false};
};

// Uses decimal units: 999 gives "999 bytes", 1500 gives "1.5 kB" and 2500000 gives "2.5 MB". Even
// the largest 64-bit count fits the buffer.
std::string size_text(std::uint64_t bytes)
{
    char text[32];
    if (bytes < 1000)
        std::snprintf(text, sizeof text, "%u bytes", static_cast<unsigned>(bytes));
    else if (bytes < 1000000)
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

void redraw(ProgressState& state)
{
    // Cleared before the counters are read, so an advance that arrives during the drawing queues
    // another redraw. Clearing it afterwards could leave the last numbers undrawn.
    state.redraw_queued = false;
    if (!state.bar)
        return;
    std::uint64_t received = state.received;
    std::uint64_t total = state.total;
    GtkProgressBar* bar = GTK_PROGRESS_BAR(state.bar);
    if (total > 0) {
        // The minimum keeps the fraction at 1 or below if more arrives than was announced. 3000000
        // of 12000000 fills a quarter and reads "3.0 MB of 12.0 MB".
        gtk_progress_bar_set_fraction(bar, static_cast<double>(std::min(received, total)) / static_cast<double>(total));
        gtk_progress_bar_set_text(bar, (size_text(received) + " of " + size_text(total)).c_str());
    } else {
        gtk_progress_bar_pulse(bar);
        gtk_progress_bar_set_text(bar, size_text(received).c_str());
    }
}

class ProgressWindow final : public UpdateProgress {
public:
    explicit ProgressWindow(const AppConfig& config) : m_state(std::make_shared<ProgressState>())
    {
        // The name users know is the one on the program's windows.
        m_state->product = config.windows.empty() || config.windows.front().title.empty()
                               ? config.product_name
                               : config.windows.front().title;
        m_state->icon = config.window_icon;
    }

    void started(const std::string& version) override
    {
        // Reset before the window is queued, so that it does not open with the numbers of an
        // earlier download.
        m_state->received = 0;
        m_state->total = 0;
        post_to_ui([state = m_state, version] {
            // A repeated start replaces the window. Destroying the old one runs its handler, which
            // clears both pointers before the new ones are set.
            if (state->window)
                gtk_widget_destroy(state->window);
            GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            GtkWindow* gtk_window = GTK_WINDOW(window);
            gtk_window_set_title(gtk_window, (state->product + " update").c_str());
            gtk_window_set_resizable(gtk_window, FALSE);
            gtk_window_set_deletable(gtk_window, FALSE);
            gtk_window_set_keep_above(gtk_window, TRUE);
            gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
            gtk_window_set_default_size(gtk_window, 360, -1);
            if (!state->icon.pixels.empty()) {
                // The pixbuf refers to the state's pixels without copying them, so they must stay
                // valid while the window uses the icon.
                g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_data(
                    state->icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(state->icon.width),
                    static_cast<int>(state->icon.height), static_cast<int>(state->icon.width * 4), nullptr, nullptr);
                gtk_window_set_icon(gtk_window, icon);
            }
            // Closing is not offered, but a window manager may close it anyway.
            g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                 auto* s = static_cast<ProgressState*>(data);
                                 s->window = nullptr;
                                 s->bar = nullptr;
                             }),
                             state.get());

            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
            gtk_container_set_border_width(GTK_CONTAINER(box), 16);
            std::string line = "Installing " + state->product + " " + version + "…";
            gtk_box_pack_start(GTK_BOX(box), gtk_label_new(line.c_str()), FALSE, FALSE, 0);
            GtkWidget* bar = gtk_progress_bar_new();
            gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), TRUE);
            gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
            gtk_container_add(GTK_CONTAINER(window), box);
            state->window = window;
            state->bar = bar;
            // Fills the bar before it is first shown, with whatever the counters hold by then;
            // with nothing received and no total, it reads "0 bytes".
            redraw(*state);
            gtk_widget_show_all(window);
        });
    }

    void advanced(std::uint64_t received, std::uint64_t total) override
    {
        m_state->received = received;
        m_state->total = total;
        // The caller that turns the flag from false to true queues the redraw. Three advances
        // before the loop gets a turn thus cost one redraw, which shows the numbers of the third.
        if (!m_state->redraw_queued.exchange(true))
            post_to_ui([state = m_state] { redraw(*state); });
    }

    void finished() override
    {
        // Posted like the window's creation, so it runs after a start queued earlier. If the
        // window has already been closed, there is nothing to do.
        post_to_ui([state = m_state] {
            if (state->window)
                gtk_widget_destroy(state->window);
        });
    }

private:
    std::shared_ptr<ProgressState> m_state;
};

} // namespace

std::shared_ptr<UpdateProgress> make_update_progress_window(const AppConfig& config)
{
    return std::make_shared<ProgressWindow>(config);
}

} // namespace shell::gtk
