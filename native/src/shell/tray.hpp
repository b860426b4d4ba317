/*
 * Plain data for a tray icon: TrayDescription gathers the icon, tooltip and menu entries, while
 * TrayEvent reports a click and, for menu clicks, a string id.
 */
#pragma once

#include "config.hpp"

#include <string>
#include <vector>

namespace shell {

struct TrayMenuEntry {
    bool separator = false;
    std::string id;
    std::string title;
};

struct TrayDescription {
    RgbaImageView icon;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
};

enum class TrayEventKind { MenuItemClick, LeftClick, RightClick, DoubleClick };

struct TrayEvent {
    TrayEventKind kind;
    std::string menu_id; // only for MenuItemClick
};

} // namespace shell
