#pragma once
// The web engine's helper processes. Its network process outlives every
// page: the engine starts it with the first page and never ends it, not even
// when its context goes (a known trait of WebKitGTK), which for a tray
// program means 30 MB or more held for nothing between two uses. It is ended
// here once no page exists; the engine starts a new one with the next page.

namespace shell::gtk {

// Ends the engine's network process, if this process started one; returns
// how many processes were asked to end.
int end_idle_network_process();

} // namespace shell::gtk
