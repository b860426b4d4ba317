#pragma once
// The constant record the program hands to the shell when it starts.

#include "window.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// One embedded page file: Brotli-compressed bytes plus what is needed to serve them.
struct Asset {
    std::string_view path; // absolute from the page root, e.g. "/welcome.html"
    std::string_view mime_type;
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0; // decompressed length
};

using AssetTable = std::span<const Asset>;

// Raw pixels, 4 bytes per pixel (R, G, B, A), rows top to bottom.
struct RgbaImageView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> pixels;
};

#ifndef LUMIVORA_UPDATE_MAX_PACKAGE_MB
#define LUMIVORA_UPDATE_MAX_PACKAGE_MB 256
#endif

struct UpdaterSettings {
    bool active = false;
    bool dialog = false;
    std::vector<std::string> endpoints;
    std::string public_key; // base64 of a minisign public-key text
    // The most a package is downloaded when its size is not stated; tests lower it.
    std::uint64_t max_package_bytes = std::uint64_t(LUMIVORA_UPDATE_MAX_PACKAGE_MB) << 20;
};

// A module of the page-side shell interface. Operations not listed as enabled
// are refused with a text naming them.
struct PageModule {
    std::string name;
    std::vector<std::string> enabled;
};

struct PageApiSurface {
    std::vector<PageModule> modules; // modules compiled in; any other is refused
};

struct AppConfig {
    std::string product_name;
    // The name users see where the desktop lists the program (the autostart
    // entry); the product name when empty.
    std::string display_name;
    std::string version;
    std::string description;
    std::string identifier;
    std::vector<WindowSettings> windows; // created by the shell at start
    AssetTable assets;
    RgbaImageView window_icon;
    RgbaImageView tray_icon;
    UpdaterSettings updater;
    PageApiSurface page_api;
    std::string open_scope; // ECMAScript regular expression an open target must match
    // Build-time values the pages read as window.__SHELL__.config (the
    // service addresses, for instance), so page files stay as written.
    std::vector<std::pair<std::string, std::string>> page_constants;
};

} // namespace shell
