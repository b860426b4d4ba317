#pragma once
// The start-up update check: asks the shell's updater for the manifest,
// compares the versions itself and installs only what is newer.

#include "shell/app.hpp"

#include <cstdio>

namespace lumivora::core {

// Writes its progress lines to out and its failure lines to err; installs
// and ends the process (status 0) when the server offers a newer version.
void check_for_updates(const shell::AppHandle& app, std::FILE* out, std::FILE* err);
// The same on the standard streams; the task the set-up hook spawns.
void check_for_updates(const shell::AppHandle& app);

} // namespace lumivora::core
