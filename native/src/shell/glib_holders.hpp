#pragma once
// Owners of GLib's (and GTK's) references. A local variable uses GLib's own
// g_autoptr / g_autofree / g_auto(GStrv), which release it when it goes out of
// scope; g_steal_pointer hands it on. A member, a value returned, or a type
// that GLib gives no cleanup function uses one of the holders below. Cairo's
// are in cairo_holders.hpp, for the files that draw without GLib.

#include <lumivora/c_handle.hpp>

#include <gio/gio.h>
#include <glib-object.h>

#include <string>

namespace shell {

// Any GObject (a connection, a widget reference, a pixbuf…).
template <class T>
using GObjectRef = lumivora::common::c_handle<T, g_object_unref>;
// Memory from g_malloc: a string GLib returned.
template <class T = gchar>
using GMemory = lumivora::common::c_handle<T, g_free>;
using GVariantRef = lumivora::common::c_handle<GVariant, g_variant_unref>;
using GErrorRef = lumivora::common::c_handle<GError, g_error_free>;
using GStrvRef = lumivora::common::c_handle<gchar*, g_strfreev>;
// A list of strings from g_malloc, such as a file chooser's names.
inline void free_string_list(GSList* list)
{
    g_slist_free_full(list, g_free);
}
using GStringList = lumivora::common::c_handle<GSList, free_string_list>;
using GSettingsSchemaRef = lumivora::common::c_handle<GSettingsSchema, g_settings_schema_unref>;
using GDBusNodeInfoRef = lumivora::common::c_handle<GDBusNodeInfo, g_dbus_node_info_unref>;

// The text of an error GLib reported (which stays the caller's to free).
inline std::string error_message(const GError* error)
{
    return error ? error->message : "unknown error";
}

} // namespace shell
