#pragma once
// GLib reports failures through a GError that the caller frees: its text,
// taken once, becomes the reason of our own error values.

#include <glib.h>

#include <string>

namespace shell::gtk {

// The error's message (or `otherwise` when GLib gave none); frees the error.
inline std::string take_error(GError*& error, const char* otherwise)
{
    std::string text = error ? error->message : otherwise;
    g_clear_error(&error);
    return text;
}

} // namespace shell::gtk
