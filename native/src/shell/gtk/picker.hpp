#pragma once
// A window over a still of the desktop (WindowSettings::backdrop): the shell
// itself draws the still, the veil outside the user's selection and the
// selection's border, from the first frame to the last, and hands the
// pointer and keys to the page as DOM events. The page keeps the selection's
// logic (its state, its conversion to desktop pixels, its request) but is
// never drawn: a desktop-sized page takes seconds to draw at 4K, and every
// move of the pointer would wait for it again.

#include "../cairo_holders.hpp"
#include "../glib_holders.hpp"
#include "../screens.hpp"
#include "../window.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell::gtk {

struct Picker;

// Builds the picker's layers inside `window`. `start_page` is called once
// the first frame is on its way, so that the web engine starts only after
// the user sees the picker. The returned widget is the window's content.
GtkWidget* attach_picker(GtkWidget* window, const WindowSettings& settings, std::function<void()> start_page);
Picker* picker_of(GtkWidget* window);

// Makes `companion` (a picker over another output) part of `lead`'s
// overlay: its gestures and keys go to the lead's page, and it draws the
// lead's selection where it falls on its output. A companion pixel x is the
// lead's offset_x + x × ratio (the companion's scale over the lead's, at
// least 1: the lead is the output of the smallest scale). Either may be
// destroyed first.
void picker_join(Picker* lead, Picker* companion, int offset_x, int offset_y, int ratio);

// The page: it lives in the window, so that it gets the window's scale, but
// is never shown.
void picker_attach_view(Picker* picker, WebKitWebView* view);

// Shows `still` (physical pixels, scaled to the window), which the picker
// owns from now on.
void picker_show_still(Picker* picker, CairoSurface still, int width, int height);

// The page has loaded: the gestures made meanwhile reach it now, in order,
// and later ones at once.
void picker_page_ready(Picker* picker);

// Whether a drag of the selection is in progress (on any of its outputs).
bool picker_is_selecting(const Picker* picker);

// The widget that takes the keyboard focus.
GtkWidget* picker_focus_widget(Picker* picker);

// The part of `image` at (left, top), width × height, in cairo's layout;
// what lies outside the image stays transparent.
CairoSurface still_from_image(const RgbaBuffer& image, int left, int top, int width, int height);

// The part of the frozen screen that `window` covers, held by the display
// server, or null when the source holds no frozen copy (see
// ScreenSource::freeze) or cannot paint it for this window's display.
CairoSurface still_from_frozen_screen(GtkWidget* window, ScreenSource& screens, const WindowSettings& settings);

} // namespace shell::gtk
