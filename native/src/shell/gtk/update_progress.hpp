#pragma once
// The install progress of an update in a small window: a line naming the
// version and a progress bar. Nothing in it asks the user anything.

#include "../config.hpp"
#include "../updater.hpp"

#include <memory>

namespace shell::gtk {

// Safe to call from any thread; the window lives on the UI thread.
std::shared_ptr<UpdateProgress> make_update_progress_window(const AppConfig& config);

} // namespace shell::gtk
