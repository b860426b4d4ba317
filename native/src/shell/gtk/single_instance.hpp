#pragma once
// Tells a second start of the program from a real shortcut conflict. The
// running instance owns an X selection on its display; the selection goes
// away with the process, however it ends, so nothing is left to clean up.

namespace shell::gtk {

// Marks this process as the running instance, unless another one already
// holds the mark. Call once on the UI thread, before the shortcuts are
// grabbed.
void claim_instance();

// True when another process holds the mark on this display.
bool other_instance_running();

} // namespace shell::gtk
