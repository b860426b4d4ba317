#pragma once
// The page bridge: the `window.__SHELL__` object injected into the app's
// pages and the native end of its message channel.

#include <string>
#include <webkit2/webkit2.h>

namespace shell::gtk {

class GtkApp;

// Creates the web view of a window, with the bridge installed. When `related`
// is given the new view shares its web process.
WebKitWebView* create_page_view(GtkApp& app, const std::string& label, WebKitWebView* related);

// Calls the page's listeners for an event.
void deliver_page_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);

// Serves the asset table under the app's page origin.
void register_asset_scheme(GtkApp& app, WebKitWebContext* context);

} // namespace shell::gtk
