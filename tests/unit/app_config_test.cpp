// The build-time configuration and the embedded pages.

#include "app_config.hpp"
#include "shell/assets.hpp"
#include "../support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;

// Checks what app_config() holds: the window list, and the table of page files built into the
// program. The asset tests hold that table against the page folder on disk, against a fixed list
// of paths, and against the helpers that turn a page path into a key, find its entry, unpack it
// and name its MIME type. No fixture or state is shared, so the tests can run in any order, but
// the build must define LUMIVORA_PAGE_ROOT as the folder that was embedded.
TEST(AppConfig, DeclaresOnlyTheHiddenDebugWindow)
{
    const auto& windows = lumivora::app_config().windows;
    // The size has to stop the test, because windows[0] below would read past an empty list.
    ASSERT_EQ(windows.size(), 1u);
    const auto& debug = windows[0];
    EXPECT_EQ(debug.label, "lumivora-debug");
    EXPECT_EQ(debug.page, "screens/debug/debug-view.html");
    EXPECT_EQ(debug.title, "Lumivista");
    EXPECT_EQ(debug.width, 800);
    EXPECT_EQ(debug.height, 600);
    EXPECT_FALSE(debug.visible);
    EXPECT_TRUE(debug.decorations);
    EXPECT_TRUE(debug.resizable);
    EXPECT_TRUE(debug.centered);
    EXPECT_FALSE(debug.transparent);
    EXPECT_FALSE(debug.always_on_top);
    EXPECT_FALSE(debug.skip_taskbar);
}

TEST(AssetTable, EveryPageFileIsEmbeddedByteForByte)
{
    const fs::path root = LUMIVORA_PAGE_ROOT;
    std::set<std::string> on_disk;
    // Folders are skipped, and each path is made relative with forward slashes and a leading one,
    // so root/js/shell.js becomes "/js/shell.js", the form of the table's keys.
    for (auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            on_disk.insert("/" + fs::relative(entry.path(), root).generic_string());

    std::set<std::string> embedded;
    for (const shell::Asset& asset : lumivora::app_config().assets) {
        embedded.insert(std::string(asset.path));
        auto bytes = shell::decompress_asset(asset);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        // The leading slash is cut off first: joining root with an absolute path would drop root
        // and read from the top of the file system.
        EXPECT_EQ(*bytes, testsupport::file_bytes(root / std::string(asset.path).substr(1))) << asset.path;
        // Small files and images that are already compressed may grow a little, so up to 63 bytes
        // more than the original are accepted.
        EXPECT_LT(asset.compressed.size(), asset.size + 64) << asset.path;
    }
    EXPECT_EQ(embedded, on_disk);
    EXPECT_EQ(embedded.count("/index.html"), 0u);
}

TEST(AssetTable, HoldsExactlyTheTwentyOneFiles)
{
    const std::set<std::string> expected = {
        "/welcome.html",          "/screens/settings.html", "/screens/overlay.html", "/screens/debug/debug-view.html",
        "/js/shell.js",           "/auth/login.html",       "/auth/register.html",   "/auth/dashboard.html",
        "/auth/js/auth.js",       "/scripts/ui.js",         "/styles/ui.css",        "/main.js",
        "/styles/styles.css",     "/assets/icon.png",       "/assets/logo.png",      "/assets/javascript.svg",
        "/assets/shell.svg",      "/js/theme.js",           "/styles/theme.css",     "/screens/history.html",
        "/screens/countdown.html"};
    std::vector<std::string> paths;
    for (const shell::Asset& asset : lumivora::app_config().assets)
        paths.emplace_back(asset.path);
    // The count is taken from the vector, because the set in the next check would swallow a path
    // listed twice.
    EXPECT_EQ(paths.size(), 21u);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
}

TEST(AssetTable, LogoAssetsAreTheSameImage)
{
    auto table = lumivora::app_config().assets;
    const shell::Asset* icon = shell::find_asset(table, "/assets/icon.png");
    const shell::Asset* logo = shell::find_asset(table, "/assets/logo.png");
    ASSERT_TRUE(icon && logo);
    EXPECT_EQ(*shell::decompress_asset(*icon), *shell::decompress_asset(*logo));
    EXPECT_EQ(icon->mime_type, "image/png");
}

TEST(AssetTable, PagePathsMapToKeys)
{
    EXPECT_EQ(shell::asset_key("welcome.html"), "/welcome.html");
    EXPECT_EQ(shell::asset_key("./screens/overlay.html"), "/screens/overlay.html");
    // A key loses the query and the fragment, while page_url below keeps both and drops just the
    // leading "./".
    EXPECT_EQ(shell::asset_key("/screens/settings.html?tab=2#x"), "/screens/settings.html");
    EXPECT_EQ(shell::asset_key(""), "/");
    EXPECT_EQ(shell::page_url("lumivora://localhost", "./test/a.html?x=1#top"),
              "lumivora://localhost/test/a.html?x=1#top");
    EXPECT_EQ(shell::find_asset(lumivora::app_config().assets, "/nothing.html"), nullptr);
}

TEST(AssetTable, MimeTypes)
{
    EXPECT_EQ(shell::mime_type_for("/a/b.html"), "text/html");
    EXPECT_EQ(shell::mime_type_for("/x.JS"), "text/javascript");
    EXPECT_EQ(shell::mime_type_for("/s.css"), "text/css");
    EXPECT_EQ(shell::mime_type_for("/i.svg"), "image/svg+xml");
    EXPECT_EQ(shell::mime_type_for("/f.woff2"), "font/woff2");
    EXPECT_EQ(shell::mime_type_for("/noext"), "application/octet-stream");
}

TEST(AssetTable, CorruptDataIsAnError)
{
    static const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    shell::Asset bad {"/bad.html", "text/html", junk, 100};
    EXPECT_FALSE(shell::decompress_asset(bad).ok());
}

} // namespace
