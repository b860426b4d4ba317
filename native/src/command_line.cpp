/*
 * Maps the program's arguments to a single action, and an action to the name it has on the session
 * bus. Both directions use the same table, so an option and its bus action cannot drift apart.
 * Options that the running instance has no part in sit in a second table that only the parser
 * reads.
 */
#include "command_line.hpp"

#include "shell/instance.hpp"

#include <array>
#include <utility>

namespace lumivora {

namespace {

// The actions the running instance offers on the session bus, by name; each
// one's option follows from its name.
constexpr std::array<std::pair<StartAction, const char*>, 3> session_actions = {{
    {StartAction::capture, "Capture"},
    {StartAction::capture_edit, "CaptureEdit"},
    {StartAction::force_close, "ForceClose"},
}};

// Here the option text comes first and is written out in full, unlike the pairs above, whose
// option is derived from the name.
constexpr std::array<std::pair<const char*, StartAction>, 2> other_options = {{
    {"--help", StartAction::help},
    {"--version", StartAction::version},
}};

} // namespace

const char* session_action(StartAction action)
{
    // run, help and version are not in the table and fall through to nullptr, which callers must
    // expect.
    for (const auto& [known, name] : session_actions) {
        if (known == action)
            return name;
    }
    return nullptr;
}

shell::Result<StartAction> parse_command_line(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return StartAction::run;
    // The count is checked before the content, so even the same option given twice is refused.
    if (arguments.size() > 1)
        return shell::fail("only one option at a time");
    // The name is turned into its option before comparing: "CaptureEdit" is reached through
    // --capture-edit.
    for (const auto& [action, name] : session_actions) {
        if (arguments.front() == shell::action_option(name))
            return action;
    }
    for (const auto& [name, action] : other_options) {
        if (arguments.front() == name)
            return action;
    }
    if (arguments.front() == "-h")
        return StartAction::help;
    return shell::fail("unknown option " + arguments.front());
}

std::string usage_text()
{
    // Written by hand rather than built from the tables, so an option added there has to be added
    // here as well.
    return "Usage: lumivora [OPTION]\n"
           "Lumivista: select a region of the screen, save it as a PNG and share its link.\n"
           "\n"
           "With no option, Lumivora starts in the tray; Ctrl+Shift+P takes a screenshot,\n"
           "Ctrl+Shift+E takes one to draw on first, and Ctrl+Alt+X closes the overlay.\n"
           "\n"
           "  --capture       open the screenshot overlay of the running Lumivora\n"
           "                  (Lumivora is started first when it is not running)\n"
           "  --capture-edit  the same, to draw on the selection before it is shared\n"
           "  --force-close   close the running Lumivora's overlay, if one is open\n"
           "  -h, --help      show this help and exit\n"
           "  --version       show the version and exit\n"
           "\n"
           "Where a desktop does not let programs take keys for themselves (Wayland),\n"
           "bind --capture, --capture-edit and --force-close to keys in its keyboard\n"
           "settings.\n";
}

} // namespace lumivora
