#include "script_dialogs.hpp"

#include "../glib_holders.hpp"

#include <gtk/gtk.h>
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

struct DialogContext {
    std::string label;
    std::string title;
};

// The box answered: the answer goes to the page.
void on_response(GtkDialog* box, gint response, gpointer data)
{
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(box));
}

// The box gone, answered or with its window: the page's script goes on
// (unconfirmed, unless answered otherwise).
void on_destroyed(GtkWidget*, gpointer data)
{
    // The reference show_own_box took for the box ends with the box.
    lumivora::common::c_handle<WebKitScriptDialog, webkit_script_dialog_unref> dialog(
        static_cast<WebKitScriptDialog*>(data));
    webkit_script_dialog_close(dialog.get());
}

// WebKit's own box is titled "JavaScript - " and the page's address; ours
// carries the program's name, over the page's window. It is answered
// without a nested main loop: the page waits until the box is closed.
void show_own_box(WebKitWebView* view, WebKitScriptDialog* dialog, const std::string& title)
{
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
    const bool question = webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT;
    const char* message = webkit_script_dialog_get_message(dialog);
    GtkWidget* box
        = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                 question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                 question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message ? message : "");
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    g_signal_connect(box, "response", G_CALLBACK(on_response), dialog);
    g_signal_connect(box, "destroy", G_CALLBACK(on_destroyed), webkit_script_dialog_ref(dialog));
    gtk_widget_show(box);
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer context_pointer)
{
    const auto* context = static_cast<DialogContext*>(context_pointer);
    ScriptDialogObserver current;
    {
        std::lock_guard lock(observer_mutex);
        current = observer;
    }
    if (!current) {
        // A prompt needs a text field: WebKit's own box has one.
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_PROMPT)
            return FALSE;
        show_own_box(view, dialog, context->title);
        return TRUE;
    }
    const char* message = webkit_script_dialog_get_message(dialog);
    ScriptDialog seen {context->label, kind_of(dialog), message ? message : ""};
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

void watch_script_dialogs(WebKitWebView* view, const std::string& label, const std::string& title)
{
    g_signal_connect_data(
        view, "script-dialog", G_CALLBACK(on_script_dialog), new DialogContext {label, title},
        [](gpointer data, GClosure*) { delete static_cast<DialogContext*>(data); }, GConnectFlags(0));
}

} // namespace shell::gtk
