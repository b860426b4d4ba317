#pragma once
// Tells a second start of the program from a real shortcut conflict on an X
// display. The running instance owns an X selection on its display; the
// selection goes away with the process, however it ends, so nothing is left
// to clean up.

// Xlib's display connection (Display), named without Xlib's macros.
struct _XDisplay;

namespace shell::gtk {

// Marks this process as the running instance, unless another one already
// holds the mark. Call on the UI thread, before the first key is grabbed.
void claim_instance(_XDisplay* display);

// True when another process holds the mark on this display.
bool other_instance_running(_XDisplay* display);

} // namespace shell::gtk
