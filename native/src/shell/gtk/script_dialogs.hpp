#pragma once
// A test hook for the pages' own alert, confirm and prompt boxes. Without an
// observer WebKit shows them as usual; with one, each box is handed to the
// observer instead, whose answer confirms or declines a confirmation box.

#include <functional>
#include <string>

// Declared here so that tests can set the observer without the GTK headers.
typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

struct ScriptDialog {
    std::string label; // the window whose page raised the box
    std::string kind;  // "alert", "confirm", "prompt" or "beforeunload"
    std::string message;
};

// Called on the UI thread; returns whether a confirmation is confirmed.
using ScriptDialogObserver = std::function<bool(const ScriptDialog&)>;

// Process-wide; set it before the shell runs, or pass an empty function to
// restore WebKit's own boxes.
void set_script_dialog_observer(ScriptDialogObserver observer);

// Connects the hook to a page view.
void watch_script_dialogs(WebKitWebView* view, const std::string& label);

} // namespace shell::gtk
