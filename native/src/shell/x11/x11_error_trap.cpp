#include "x11_error_trap.hpp"

#include <atomic>
#include <mutex>

namespace shell::x11 {
namespace {

// One trap at a time in the whole process, because XSetErrorHandler is global.
std::mutex trap_mutex;
// Atomic: another thread's connection may report an error while a trap is
// being set up or removed, and then reads these without the mutex.
std::atomic<Display*> trapped_display {nullptr};
std::atomic<XErrorHandler> previous_handler {nullptr};
// Only written for the trapped display, i.e. by the thread holding the trap.
std::optional<XErrorEvent> recorded;

int trap_handler(Display* display, XErrorEvent* error)
{
    if (display == trapped_display) {
        if (!recorded) {
            recorded = *error;
        }
        return 0;
    }
    // Someone else's connection: their handler decides.
    const XErrorHandler previous = previous_handler.load();
    return previous ? previous(display, error) : 0;
}

} // namespace

ErrorTrap::ErrorTrap(Display* display)
{
    trap_mutex.lock();
    recorded.reset();
    trapped_display = display;
    // Not XSetErrorHandler(nullptr) first to learn the old handler: that
    // would install Xlib's default one, which exits, for a moment.
    previous_handler = XSetErrorHandler(trap_handler);
}

ErrorTrap::~ErrorTrap()
{
    XErrorHandler current = XSetErrorHandler(previous_handler);
    // Another library replaced the handler meanwhile: keep its choice.
    if (current != trap_handler) {
        XSetErrorHandler(current);
    }
    // previous_handler stays: a call still running on another thread may
    // need it.
    trapped_display = nullptr;
    recorded.reset();
    trap_mutex.unlock();
}

std::optional<XErrorEvent> ErrorTrap::first_error() const
{
    return recorded;
}

std::string ErrorTrap::describe(Display* display, const XErrorEvent& error)
{
    char text[256] = {};
    XGetErrorText(display, error.error_code, text, sizeof text);
    return std::string(text) + " (request " + std::to_string(error.request_code) + "."
           + std::to_string(error.minor_code) + ")";
}

} // namespace shell::x11
