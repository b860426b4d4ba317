/*
 * Finds embedded page files by path and unpacks them. A path as a page or window writes it becomes
 * a table key, the key picks an entry by exact comparison, and the entry's Brotli bytes are
 * expanded to the length recorded for it. page_url uses the same key rule, so the path in an
 * address it builds is the key itself.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

std::string asset_key(std::string_view page_path)
{
    auto cut = page_path.find_first_of("?#");
    if (cut != std::string_view::npos)
        page_path = page_path.substr(0, cut);
    // Repeated, so "././a.html" also becomes "/a.html"; "../" is left as it is.
    while (page_path.substr(0, 2) == "./")
        page_path.remove_prefix(2);
    std::string key(page_path);
    if (key.empty() || key.front() != '/')
        key.insert(key.begin(), '/');
    return key;
}

std::string page_url(std::string_view origin, std::string_view page_path)
{
    auto cut = page_path.find_first_of("?#");
    std::string_view rest = cut == std::string_view::npos ? std::string_view() : page_path.substr(cut);
    return std::string(origin) + asset_key(page_path) + std::string(rest);
}

// The pointer goes into the array behind the span, so it lives as long as that array.
const Asset* find_asset(AssetTable table, std::string_view key)
{
    auto found = std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == key; });
    return found == table.end() ? nullptr : &*found;
}

Result<std::string> decompress_asset(const Asset& asset)
{
    std::string out(asset.size, '\0');
    // Going in, the room in the buffer; coming out, the bytes written. A stream longer than the
    // recorded size makes decoding fail, and a shorter one is caught by comparing the lengths.
    size_t decoded = out.size();
    auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return fail("corrupt embedded asset " + std::string(asset.path));
    return out;
}

std::string_view mime_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types {{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = path.substr(dot);
        for (auto& [suffix, type] : types) {
            // Setting bit 0x20 lower-cases ASCII letters and leaves the dot and digits alone, so
            // ".PNG" matches ".png".
            if (ext.size() == suffix.size()
                && std::equal(ext.begin(), ext.end(), suffix.begin(), [](char a, char b) { return (a | 0x20) == b; }))
                return type;
        }
    }
    return "application/octet-stream";
}

} // namespace shell
