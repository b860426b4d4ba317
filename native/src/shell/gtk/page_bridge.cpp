#include "page_bridge.hpp"

#include "../bridge_message.hpp"
#include "../glib_holders.hpp"
#include "../page_api.hpp"
#include "gtk_app.hpp"
#include "lumivora/protocol.hpp"
#include "page_ops.hpp"
#include "script_dialogs.hpp"
#include "ui_thread.hpp"

#include <nlohmann/json.hpp>

#include "bridge_script.hpp" // generated: bridge_script_source

namespace shell::gtk {

namespace {

using nlohmann::json;

constexpr const char* channel_name = "lumivora";
// The pages' addresses: the app origin and a path.
const std::string origin_prefix = std::string(lumivora::common::app_origin) + "/";

// Which window a page belongs to. Every overlay has the same label, so the
// serial tells this page's window from a later one: a page whose window is
// gone finds none, never the next window's.
struct ViewContext {
    GtkApp* app;
    std::string label;
    std::uint64_t serial;
};

std::string bridge_source(const std::string& token, const std::string& label,
                          const std::vector<std::pair<std::string, std::string>>& constants)
{
    std::string source = bridge_script_source;
    auto replace = [&](const std::string& marker, const std::string& value) {
        auto at = source.find(marker);
        if (at != std::string::npos)
            source.replace(at, marker.size(), value);
    };
    replace("@TOKEN@", token);
    replace("@LABEL@", json(label).dump());
    json config = json::object();
    for (const auto& [name, value] : constants)
        config[name] = value;
    replace("@CONFIG@", config.dump());
    return source;
}

// Sends the answer back to the page; safe to call from any thread.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const json& value)
{
    std::string text = json {{"ok", ok}, {"value", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
    post_to_ui([reply, context, text] {
        // The references on_message took are given back once the page has
        // its answer.
        lumivora::common::c_handle<WebKitScriptMessageReply, webkit_script_message_reply_unref> owned_reply(reply);
        GObjectRef<JSCContext> owned_context(context);
        g_autoptr(JSCValue) result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
    });
}

bool from_own_origin(WindowEntry* entry)
{
    if (!entry)
        return false;
    const char* uri = webkit_web_view_get_uri(entry->view);
    return uri && std::string_view(uri).starts_with(origin_prefix);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* view = static_cast<ViewContext*>(data);
    GtkApp& app = *view->app;
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

    // Anything but a string, and any string that is not a well-formed request
    // carrying this run's token from a page of our own origin, is refused.
    Result<BridgeMessage> message = fail(bridge_refusal);
    if (jsc_value_is_string(value)) {
        g_autofree char* text = jsc_value_to_string(value);
        message = decode_bridge_message(text ? std::string_view(text) : std::string_view(), app.bridge_token());
    }
    WindowEntry* entry = app.find_entry(view->label, view->serial);
    if (!from_own_origin(entry))
        message = fail(bridge_refusal);
    if (!message) {
        answer(reply, context, false, message.error());
        return TRUE;
    }

    ++entry->dispatch_depth;
    if (message->kind == BridgeMessage::Kind::Invoke) {
        Responder responder([reply, context](bool ok, const json& result) { answer(reply, context, ok, result); });
        InvokeRequest request {std::move(message->command), std::move(message->args),
                               app.window_ref(view->label, view->serial), app.shared_from_this(), responder};
        if (app.invoke_handler())
            app.invoke_handler()(std::move(request));
        else
            responder.reject("command " + request.command + " not found");
    } else {
        const std::string& module = message->module;
        const std::string& operation = message->operation;
        auto allowed = check_page_operation(app.config().page_api, module, operation);
        if (!allowed) {
            answer(reply, context, false, allowed.error());
        } else {
            std::string target = message->target ? *message->target : view->label;
            auto result = perform_page_operation(app, view->label, module, operation, message->args, target);
            if (result)
                answer(reply, context, true, *result);
            else
                answer(reply, context, false, result.error());
        }
    }

    // The window may have asked to close itself while the request ran.
    if (WindowEntry* still = app.find_entry(view->label, view->serial)) {
        if (--still->dispatch_depth == 0 && still->close_pending) {
            still->close_pending = false;
            post_to_ui([&app, label = view->label, serial = view->serial] {
                if (WindowEntry* e = app.find_entry(label, serial))
                    (void)app.close_entry(*e);
            });
        }
    }
    return TRUE;
}

void free_context(gpointer data, GClosure*)
{
    delete static_cast<ViewContext*>(data);
}

} // namespace

WebKitWebView* create_page_view(GtkApp& app, WebKitWebContext* context, const std::string& label, std::uint64_t serial)
{
    g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
    std::string source = bridge_source(app.bridge_token(), label, app.config().page_constants);
    g_autoptr(WebKitUserScript) script
        = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel_name, nullptr);
    g_signal_connect_data(manager, (std::string("script-message-with-reply-received::") + channel_name).c_str(),
                          G_CALLBACK(on_message), new ViewContext {&app, label, serial}, free_context,
                          GConnectFlags(0));

    GObject* view = G_OBJECT(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    // Our pages are small and mostly still: drawn without the GPU, they need
    // no OpenGL in this process (see graphics_environment.hpp).
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const shell::AppConfig& config = app.config();
    watch_script_dialogs(WEBKIT_WEB_VIEW(view), label,
                         config.display_name.empty() ? config.product_name : config.display_name);
    return WEBKIT_WEB_VIEW(view);
}

void deliver_page_event(WebKitWebView* view, const std::string& name, const std::string& payload_json)
{
    std::string script = "window.__SHELL__ && window.__SHELL__.__dispatch && window.__SHELL__.__dispatch("
                         + json(name).dump() + ", " + payload_json + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace shell::gtk
