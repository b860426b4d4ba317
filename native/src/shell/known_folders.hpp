#pragma once
// The Linux counterparts of the per-user known folders, following the XDG base
// directory and user-dirs conventions.

#include <filesystem>
#include <optional>

namespace shell {

// The user's pictures folder: XDG_PICTURES_DIR from user-dirs.dirs, else
// ~/Pictures. Empty when no home folder is known.
std::optional<std::filesystem::path> pictures_dir();

// Per-user configuration folder ($XDG_CONFIG_HOME or ~/.config); stands in
// for the roaming application data folder.
std::optional<std::filesystem::path> config_dir();

// Per-user data folder ($XDG_DATA_HOME or ~/.local/share); the application
// data folder is this plus the application's identifier.
std::optional<std::filesystem::path> data_dir();

// The running program's own file, or "lumivora" (found on the PATH) when the
// system does not say.
std::filesystem::path program_path();

} // namespace shell
