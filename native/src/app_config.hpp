#pragma once
// The program's build-time configuration handed to the shell at start.

#include "shell/config.hpp"

namespace lumivora {

inline constexpr const char* app_version = "1.8.9";
inline constexpr const char* app_identifier = "com.lumivora.app";
inline constexpr const char* debug_window_label = "lumivora-debug";

const shell::AppConfig& app_config();

namespace generated {
extern const shell::AssetTable asset_table;
extern const shell::RgbaImageView window_icon;
extern const shell::RgbaImageView tray_icon;
} // namespace generated

} // namespace lumivora
