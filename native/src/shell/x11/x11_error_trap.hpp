#pragma once
// Turns X protocol errors on one connection into values instead of letting
// Xlib's default handler end the process.

// Xlib defines Status as a macro, which would break result.hpp if it came
// later; including it first keeps any include order working.
#include "../result.hpp"

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace shell::x11 {

// While alive, errors on `display` are recorded here; errors on other
// connections still reach the handler that was installed before. The Xlib
// handler is process-wide, so traps are serialised by a global mutex: do not
// nest them on one thread.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The first error recorded so far. Errors of requests without a reply
    // arrive only after XSync, so call that first for those.
    std::optional<XErrorEvent> first_error() const;

    // "BadMatch (invalid parameter attributes)" and the like.
    static std::string describe(Display* display, const XErrorEvent& error);
};

} // namespace shell::x11
