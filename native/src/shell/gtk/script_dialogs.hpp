#pragma once
// The pages' own alert and confirm boxes, titled with the program's name
// rather than WebKit's "JavaScript - <address>" (prompts keep WebKit's box,
// which has the text field), and a test hook: with an observer set, each box
// is handed to the observer instead, whose answer confirms or declines a
// confirmation box.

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

// Shows the boxes of a page view under `title`, or hands them to the
// observer, naming the view's window `label`.
void watch_script_dialogs(WebKitWebView* view, const std::string& label, const std::string& title);

} // namespace shell::gtk
