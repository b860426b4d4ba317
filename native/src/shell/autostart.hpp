#pragma once
// Starting the program at login, the freedesktop way: an entry named after
// the application in the user's autostart folder, which also overrides a
// system-wide entry of the same name.

#include "result.hpp"

#include <filesystem>
#include <string>

namespace shell {

struct AutostartEntry {
    std::string identifier; // the entry's file name without ".desktop"
    std::string name;
    std::string comment;
    std::filesystem::path program;
};

// <config folder>/autostart/<identifier>.desktop; fails when no configuration
// folder is known.
Result<std::filesystem::path> autostart_path(const std::string& identifier);

// The entry's text: a desktop entry that runs the program with no argument.
std::string autostart_entry_text(const AutostartEntry& entry);

// The Exec line's form of a program path: quoted and escaped when it holds a
// character that the desktop entry format reserves.
std::string desktop_exec_argument(const std::string& path);

// Writes the user's entry, or takes it away. Taking it away writes a hidden
// entry instead of removing the file when a system-wide one of the same name
// exists (the package may install one), since that would start the program
// all the same.
Status set_autostart(const AutostartEntry& entry, bool enabled);

} // namespace shell
