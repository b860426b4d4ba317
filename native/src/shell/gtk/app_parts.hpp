#pragma once
// What the files of the GTK application share among themselves (not part of
// the shell's interface): the session, window references, input and the
// overlay's placement.

#include "gtk_app.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace shell::gtk {

// session.cpp: whether the display is a Wayland one, and the screen source
// for the session.
bool on_wayland();
std::unique_ptr<ScreenSource> make_screen_source();

// window_ref.cpp: a reference by label; with a serial, to that one window.
std::shared_ptr<Window> make_window_ref(std::weak_ptr<GtkApp> app, std::string label, std::uint64_t serial);

// input_grab.cpp: a window that takes the input gets the focus and (X11)
// the keyboard and pointer once mapped; release_input gives them back.
void watch_input(WindowEntry& entry);
void release_input(WindowEntry& entry);

// overlay_windows.cpp: an overlay's window on Wayland, above every window
// and panel of its output; and the data key under which a window placed by
// the shell keeps its output's place in physical pixels.
void make_overlay_layer(GtkWindow* window, const std::string& label);
// GNOME Shell shows a window opened during its overview only as a thumbnail
// there, until it is clicked: an overlay that opens leaves the overview
// first. Asked for without waiting; elsewhere nothing answers.
void leave_gnome_overview();
extern const char* const output_origin_key;

} // namespace shell::gtk
