#pragma once

#include "shell/app.hpp"

namespace lumivora {

// Called once by the shell after the configured windows exist; starts the
// start-up activities without waiting for them.
shell::Status setup_application(const shell::AppHandle& app);

// Obtains the client identifier, announces it to the backend and, when that
// succeeds, opens the dashboard.
void startup_connect_task(const shell::AppHandle& app);

// Adds to the history the captures in the screenshots folder that it lacks.
void reconcile_history_task(const shell::AppHandle& app);

} // namespace lumivora
