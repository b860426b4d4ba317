#include "script_dialogs.hpp"

#include <webkit2/webkit2.h>

#include <mutex>

namespace shell::gtk {

namespace {

std::mutex observer_mutex;
ScriptDialogObserver observer;

const char* kind_of(WebKitScriptDialog* dialog)
{
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        return "prompt";
    default:
        return "beforeunload";
    }
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer label_pointer)
{
    ScriptDialogObserver current;
    {
        std::lock_guard lock(observer_mutex);
        current = observer;
    }
    if (!current)
        return FALSE; // WebKit shows the box itself
    const char* message = webkit_script_dialog_get_message(dialog);
    ScriptDialog seen {*static_cast<std::string*>(label_pointer), kind_of(dialog), message ? message : ""};
    bool confirmed = current(seen);
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
    return TRUE;
}

} // namespace

void set_script_dialog_observer(ScriptDialogObserver next)
{
    std::lock_guard lock(observer_mutex);
    observer = std::move(next);
}

void watch_script_dialogs(WebKitWebView* view, const std::string& label)
{
    g_signal_connect_data(
        view, "script-dialog", G_CALLBACK(on_script_dialog), new std::string(label),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

} // namespace shell::gtk
