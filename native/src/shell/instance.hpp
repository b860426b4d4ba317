#pragma once
// The instance of the program already running in this session, reached
// through the name it holds on the session bus. No display is needed, so a
// command line action answers without starting a second user interface.

#include "result.hpp"

#include <string>

namespace shell {

enum class InstanceAnswer {
    done,        // the running instance took the action
    not_running, // nobody holds the name
};

// Runs one of the session actions of the instance that holds `bus_name`.
// Fails when there is no session bus, or the instance refused the call.
Result<InstanceAnswer> ask_running_instance(const std::string& bus_name, const std::string& action);

// Whether another process holds `bus_name` on the session bus. Without a
// session bus nobody can be asked, and the answer is false.
bool instance_running(const std::string& bus_name);

} // namespace shell
