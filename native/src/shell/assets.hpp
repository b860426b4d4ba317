#pragma once
// Looking up and unpacking the embedded page assets.

#include "config.hpp"
#include "result.hpp"

#include <string>
#include <string_view>

namespace shell {

// The table key of a page path as windows and links name it:
// "welcome.html", "./screens/overlay.html" and "/welcome.html" all give
// "/welcome.html". A query or fragment is dropped.
std::string asset_key(std::string_view page_path);

// The address of an application page under the page origin; a query or
// fragment is kept.
std::string page_url(std::string_view origin, std::string_view page_path);

const Asset* find_asset(AssetTable table, std::string_view key);

Result<std::string> decompress_asset(const Asset& asset);

// The MIME type a file is served with, by its extension.
std::string_view mime_type_for(std::string_view path);

} // namespace shell
