#pragma once
// The one way into GTK from other threads: every GTK and WebKit call happens on
// the UI thread, and work asked for elsewhere is carried over to it.

#include <functional>
#include <future>
#include <type_traits>

namespace shell::gtk {

// Remembers the calling thread as the UI thread; called once before the loop runs.
void mark_ui_thread();
bool on_ui_thread();

// Queues the function on the UI thread's loop and returns at once.
void post_to_ui(std::function<void()> function);

// Runs the function on the UI thread and returns its result; on the UI
// thread itself it simply calls it.
template <typename F>
auto run_on_ui(F&& function) -> std::invoke_result_t<F>
{
    using R = std::invoke_result_t<F>;
    if (on_ui_thread())
        return function();
    std::promise<R> done;
    auto result = done.get_future();
    post_to_ui([&] {
        if constexpr (std::is_void_v<R>) {
            function();
            done.set_value();
        } else {
            done.set_value(function());
        }
    });
    return result.get();
}

} // namespace shell::gtk
