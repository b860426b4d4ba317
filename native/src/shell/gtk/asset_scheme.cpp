/*
 * Answers the web view's requests for the application's own scheme from the assets in its
 * configuration. Once register_asset_scheme has tied the scheme to a context, a request goes to
 * on_request, which turns its path into a key, finds the asset and unpacks it. Every outcome,
 * failures included, leaves through respond as a complete HTTP-like reply.
 */
#include "../assets.hpp"
#include "gtk_app.hpp"
#include "page_bridge.hpp"

namespace shell::gtk {

namespace {

constexpr const char* scheme = "lumivora";

void respond(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body)
{
    // GBytes points into this string without copying it, so the string lives on the heap until the
    // last reference to the bytes is dropped.
    auto* copy = new std::string(std::move(body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, copy);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Pages read the type through fetch() too, which sees only real headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* app = static_cast<GtkApp*>(data);
    // Unescaping gives null for a malformed escape such as "%zz"; the key is then made from an
    // empty path.
    g_autofree char* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    std::string key = asset_key(unescaped ? unescaped : "");

    const Asset* asset = find_asset(app->config().assets, key);
    if (!asset) {
        respond(request, 404, "text/plain; charset=utf-8", "not found: " + key);
        return;
    }
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
        respond(request, 500, "text/plain; charset=utf-8", bytes.error());
        return;
    }
    std::string type(asset->mime_type);
    // "text/html" becomes "text/html; charset=utf-8", while "image/png" stays as it is.
    if (type.rfind("text/", 0) == 0 || type == "image/svg+xml" || type == "application/json")
        type += "; charset=utf-8";
    respond(request, 200, type, std::move(*bytes));
}

} // namespace

void register_asset_scheme(GtkApp& app, WebKitWebContext* context)
{
    // The context keeps a bare pointer to the application, which must outlive the requests made
    // through it.
    webkit_web_context_register_uri_scheme(context, scheme, on_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

} // namespace shell::gtk
