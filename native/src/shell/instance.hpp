#pragma once
// The instance of the program already running in this session, reached
// through the name it holds on the session bus. No display is needed, so a
// command line action answers without starting a second user interface.

#include "result.hpp"

#include <cctype>
#include <optional>
#include <string>

namespace shell {

enum class InstanceAnswer {
    done,        // the running instance took the action
    not_running, // nobody holds the name
};

// Runs one of the session actions of the instance that holds `bus_name`.
// Fails when there is no session bus, or the instance refused the call.
Result<InstanceAnswer> ask_running_instance(const std::string& bus_name, const std::string& action);

// Asks the instance that holds `bus_name` one of its yes-or-no questions;
// nullopt when nobody holds the name. Fails when there is no session bus, or
// the instance refused the call.
Result<std::optional<bool>> ask_running_instance_question(const std::string& bus_name, const std::string& question);

// The command-line option that runs a session action in the running
// instance: the action's name in kebab case ("Capture" is --capture,
// "ForceClose" --force-close). Desktop key bindings run the program with it.
inline std::string action_option(const std::string& action)
{
    std::string option = "-";
    for (char c : action) {
        if (std::isupper(static_cast<unsigned char>(c)))
            option += '-';
        option += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return option;
}

// Whether another process holds `bus_name` on the session bus. Without a
// session bus nobody can be asked, and the answer is false.
bool instance_running(const std::string& bus_name);

} // namespace shell
