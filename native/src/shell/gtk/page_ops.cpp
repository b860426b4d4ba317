/*
 * Answers the named operations that a page asks for, by looking up module and operation in a
 * two-level table built once and calling the handler found there with the positional JSON
 * arguments. Window operations branch off before the lookup and go to a table of their own.
 * Handlers return a JSON value, null where there is nothing to say, or a failure with a text.
 * Shortcuts registered by pages are also recorded in one process-wide set, which decides what
 * pages may release again. That set has no lock, so everything here must stay on the UI thread.
 */
#include "page_ops.hpp"

#include "../glib_holders.hpp"
#include "gtk_app.hpp"
#include "page_window_ops.hpp"

#include <map>
#include <set>

namespace shell::gtk {

namespace {

using nlohmann::json;
using Operation = std::function<Result<json>(GtkApp&, const std::string& caller, const json& args)>;

// Reads a positional argument without failing on a short list: past the end it returns a shared
// null, since indexing a const array out of range is undefined. It expects `args` to be an array
// or null. The reference may point into `args`, so it must not outlive it.
const json& arg(const json& args, size_t index)
{
    static const json none;
    return index < args.size() ? args[index] : none;
}

// A missing or non-string argument becomes an empty text and not an error: both [] and [5] give ""
// at index 0. Handlers that must tell these apart have to use arg() themselves.
std::string text_arg(const json& args, size_t index)
{
    const json& value = arg(args, index);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Reported by getShellVersion, separately from the app's own version, which comes from its config.
constexpr const char* shell_version = "1.0.0";

// Runs a native chooser and waits for the answer in a nested main loop, so other events are
// handled before this returns. Cancelling is no failure: it gives null. Options that are not an
// object count as no options.
Result<json> run_file_dialog(GtkApp&, const json& options, bool save)
{
    const char* title = save ? "Save File" : "Open File";
    std::string custom = options.is_object() ? options.value("title", "") : "";
    g_autoptr(GtkFileChooserNative) chooser = gtk_file_chooser_native_new(
        custom.empty() ? title : custom.c_str(), nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (options.is_object() && options.value("directory", false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                         : GTK_FILE_CHOOSER_ACTION_OPEN),
        nullptr, nullptr);
    // Decides both what the chooser allows and the shape of the answer below. It stays off for
    // saving, as GTK offers multiple selection only for opening.
    bool multiple = !save && options.is_object() && options.value("multiple", false);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    if (options.is_object() && options.contains("defaultPath") && options["defaultPath"].is_string())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), options["defaultPath"].get<std::string>().c_str());
    json result = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // GTK hands over a newly allocated list, which the holder takes; the paths are copied into
        // JSON while it is alive.
        GStringList files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser)));
        json chosen = json::array();
        for (GSList* item = files.get(); item; item = item->next)
            chosen.push_back(static_cast<char*>(item->data));
        // With `multiple` the answer is a list even for one file, such as ["/a"]; without it the
        // same choice gives the plain text "/a".
        result = multiple ? chosen : (chosen.empty() ? json(nullptr) : chosen[0]);
    }
    return result;
}

// Shortcuts registered by pages, as the exact texts they passed. One set serves all windows and
// doesn't note which page registered what, so one page can release another's shortcut. It is
// created on first use.
std::set<std::string>& page_shortcuts()
{
    static std::set<std::string> registered;
    return registered;
}

// A page's shortcut fires as an event that the page's bridge hands to the
// handler it registered.
Result<json> register_page_shortcuts(GtkApp& app, const json& accelerators)
{
    // Works through the list in order and stops at the first bad item; those before it stay
    // registered. For a text followed by the number 5, the text is bound and the call still fails.
    if (!accelerators.is_array())
        return fail("expected a list of shortcuts");
    for (const json& item : accelerators) {
        if (!item.is_string())
            return fail("a shortcut must be a text");
        std::string accelerator = item.get<std::string>();
        // The handler runs long after this call, so it keeps its own copy of the text and relies
        // on the app outliving the binding. The event's payload is that text as a quoted JSON
        // string.
        auto added = app.shortcuts().bind_key(
            accelerator, [&app, accelerator] { app.broadcast_event("__shortcut", json(accelerator).dump()); });
        if (!added)
            return fail(added.error());
        // Recorded only after the binding succeeded, because unregister and unregisterAll trust
        // this set to name what pages own.
        page_shortcuts().insert(accelerator);
    }
    return json(nullptr);
}

// Asks a yes/no question over the calling window and waits in a nested main loop. Only the Yes
// button gives true; No, Esc and closing the dialog all give false.
Result<json> run_ask_dialog(GtkApp& app, const std::string& caller, const json& args)
{
    std::string message = text_arg(args, 0);
    // The title may come as {title: "..."} or as a plain text; anything else leaves the dialog's
    // own title.
    std::string title = arg(args, 1).is_object() ? arg(args, 1).value("title", "") : text_arg(args, 1);
    WindowEntry* parent = app.find_entry(caller);
    // The message is passed through "%s" so that a text such as "50% done" is not read as a
    // format. If the caller's window is no longer found, the dialog opens without a parent.
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
    if (!title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
    // gtk_dialog_run leaves the dialog in existence, so it has to be destroyed here.
    gtk_widget_destroy(dialog);
    return json(yes);
}

// Module name, then operation name, to handler. The table is also what page_operation_implemented
// answers from, so an entry added here counts as available at once. Of the handlers, only `ask`
// uses the caller's label.
const std::map<std::string, std::map<std::string, Operation>>& operations()
{
    static const std::map<std::string, std::map<std::string, Operation>> table {
        {"app",
         {
             {"getVersion", [](GtkApp& app, auto&, auto&) -> Result<json> { return json(app.config().version); }},
             {"getName", [](GtkApp& app, auto&, auto&) -> Result<json> { return json(app.config().product_name); }},
             {"getShellVersion", [](GtkApp&, auto&, auto&) -> Result<json> { return json(shell_version); }},
         }},
        {"event",
         {
             // Listeners live in the page; the native side only carries emits.
             {"listen", [](GtkApp&, auto&, auto&) -> Result<json> { return json(nullptr); }},
             {"unlisten", [](GtkApp&, auto&, auto&) -> Result<json> { return json(nullptr); }},
             {"emit",
              [](GtkApp& app, auto&, const json& args) -> Result<json> {
                  // An emit without a payload sends the JSON text "null", because arg() supplies
                  // null for the missing argument.
                  app.broadcast_event(text_arg(args, 0), arg(args, 1).dump());
                  return json(nullptr);
              }},
         }},
        {"shell",
         {
             {"open",
              [](GtkApp& app, auto&, const json& args) -> Result<json> {
                  auto opened = app.open(text_arg(args, 0));
                  if (!opened)
                      return fail(opened.error());
                  return json(nullptr);
              }},
         }},
        {"dialog",
         {
             {"open", [](GtkApp& app, auto&, const json& args) { return run_file_dialog(app, arg(args, 0), false); }},
             {"save", [](GtkApp& app, auto&, const json& args) { return run_file_dialog(app, arg(args, 0), true); }},
             {"ask", run_ask_dialog},
         }},
        {"notification",
         {
             // Sending notifications is not offered, so permission is never granted.
             {"isPermissionGranted", [](GtkApp&, auto&, auto&) -> Result<json> { return json(false); }},
             {"requestPermission", [](GtkApp&, auto&, auto&) -> Result<json> { return json("denied"); }},
         }},
        {"globalShortcut",
         {
             {"register", [](GtkApp& app, auto&,
                             const json& args) { return register_page_shortcuts(app, json::array({arg(args, 0)})); }},
             {"registerAll",
              [](GtkApp& app, auto&, const json& args) { return register_page_shortcuts(app, arg(args, 0)); }},
             {"unregister",
              [](GtkApp& app, auto&, const json& args) -> Result<json> {
                  std::string accelerator = text_arg(args, 0);
                  // Keeps pages from releasing shortcuts that the program bound for itself: only
                  // texts in the set go further.
                  if (!page_shortcuts().count(accelerator))
                      return fail("HotKey not registered by a page: " + accelerator);
                  auto removed = app.shortcuts().release_key(accelerator);
                  // The record goes even if the release failed, so a second unregister of the same
                  // text reports it as not registered.
                  page_shortcuts().erase(accelerator);
                  if (!removed)
                      return fail(removed.error());
                  return json(nullptr);
              }},
             {"unregisterAll",
              [](GtkApp& app, auto&, auto&) -> Result<json> {
                  // Only what pages registered; the program's own shortcuts stay.
                  for (const std::string& accelerator : page_shortcuts())
                      (void)app.shortcuts().release_key(accelerator);
                  page_shortcuts().clear();
                  return json(nullptr);
              }},
             {"isRegistered",
              [](GtkApp& app, auto&, const json& args) -> Result<json> {
                  // Asks the app's bindings and not the page set, unlike unregister.
                  return json(app.shortcuts().has_key(text_arg(args, 0)));
              }},
         }},
        {"clipboard",
         {
             {"writeText",
              [](GtkApp& app, auto&, const json& args) -> Result<json> {
                  auto written = app.write_clipboard_text(text_arg(args, 0));
                  if (!written)
                      return fail(written.error());
                  return json(nullptr);
              }},
             {"readText",
              [](GtkApp& app, auto&, auto&) -> Result<json> {
                  auto text = app.read_clipboard_text();
                  if (!text)
                      return fail(text.error());
                  return json(*text);
              }},
         }},
    };
    return table;
}

} // namespace

// Tells whether a call would find a handler, without running it: "dialog" with "ask" is true,
// "dialog" with "close" is false. It must branch on "window" exactly as perform_page_operation
// does.
bool page_operation_implemented(const std::string& module, const std::string& operation)
{
    if (module == "window")
        return window_operation_implemented(operation);
    auto found = operations().find(module);
    return found != operations().end() && found->second.count(operation) > 0;
}

Result<json> perform_page_operation(GtkApp& app, const std::string& caller, const std::string& module,
                                    const std::string& operation, const json& args, const std::string& target)
{
    // A window operation acts on `target`, which need not be the calling window; the other modules
    // ignore `target`.
    if (module == "window")
        return perform_window_operation(app, target, operation, args);
    auto found = operations().find(module);
    if (found != operations().end()) {
        auto op = found->second.find(operation);
        if (op != found->second.end())
            return op->second(app, caller, args);
    }
    // Reached for an unknown module and for an unknown operation of a known one, for example
    // "clipboard > clear is not available on this system".
    return fail(module + " > " + operation + " is not available on this system");
}

} // namespace shell::gtk
