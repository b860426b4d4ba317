#pragma once
// The page bridge: the `window.__SHELL__` object injected into the app's
// pages and the native end of its message channel.

#include <cstdint>
#include <string>
#include <webkit2/webkit2.h>

namespace shell::gtk {

class GtkApp;

// Creates the web view of the window `serial` under `label`, with the bridge
// installed.
WebKitWebView* create_page_view(GtkApp& app, WebKitWebContext* context, const std::string& label, std::uint64_t serial);

// Calls the page's listeners for an event.
void deliver_page_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);

// Serves the asset table under the app's page origin.
void register_asset_scheme(GtkApp& app, WebKitWebContext* context);

} // namespace shell::gtk
