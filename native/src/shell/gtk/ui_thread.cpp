#include "ui_thread.hpp"

#include <glib.h>

#include <thread>

namespace shell::gtk {

namespace {
std::thread::id ui_thread_id;

gboolean run_posted(gpointer data)
{
    auto* function = static_cast<std::function<void()>*>(data);
    (*function)();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}
} // namespace

void mark_ui_thread()
{
    ui_thread_id = std::this_thread::get_id();
}

bool on_ui_thread()
{
    return std::this_thread::get_id() == ui_thread_id;
}

void post_to_ui(std::function<void()> function)
{
    // Always queued, even on the UI thread, so a posted function never runs
    // inside the caller's own stack frame.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(function)), delete_posted);
}

} // namespace shell::gtk
