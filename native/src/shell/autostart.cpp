/*
 * Switches starting at login on or off by writing, replacing or removing one desktop entry in the
 * user's configuration folder. Switching on writes a full entry; switching off looks first for a
 * system-wide entry of the same name, since that decides between removing the user's file and
 * writing one marked hidden. File errors come back as text naming the path.
 */
#include "autostart.hpp"

#include "known_folders.hpp"
#include "lumivora/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

namespace {

// The folders of system-wide entries: $XDG_CONFIG_DIRS, else /etc/xdg.
std::vector<fs::path> system_config_dirs()
{
    const char* listed = std::getenv("XDG_CONFIG_DIRS");
    // A variable set to nothing counts as unset.
    std::string text = listed && *listed ? listed : "/etc/xdg";
    std::vector<fs::path> folders;
    std::stringstream stream(text);
    std::string folder;
    while (std::getline(stream, folder, ':')) {
        // Relative folders are skipped: they would depend on the working directory.
        if (!folder.empty() && folder.front() == '/')
            folders.emplace_back(folder);
    }
    return folders;
}

bool system_entry_exists(const std::string& identifier)
{
    for (const auto& folder : system_config_dirs()) {
        std::error_code error;
        // With the error code, a folder that cannot be read counts as holding no entry instead of
        // throwing.
        if (fs::exists(folder / "autostart" / (identifier + ".desktop"), error))
            return true;
    }
    return false;
}

// A value of a desktop entry keeps no line break.
std::string single_line(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

} // namespace

Result<fs::path> autostart_path(const std::string& identifier)
{
    auto config = config_dir();
    if (!config)
        return fail("no configuration folder is known (no home folder)");
    return *config / "autostart" / (identifier + ".desktop");
}

// For example, /opt/a$b becomes "/opt/a\\$b" with the quotes, while /opt/50% becomes /opt/50%%
// without them, since a percent sign alone asks for no quoting.
std::string desktop_exec_argument(const std::string& path)
{
    // Reserved characters need the argument quoted; inside quotes ", `, $
    // and \ take a backslash. The whole value is then a string value, whose
    // own escape doubles each backslash. A literal % is written %%.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = path.find_first_of(reserved) != std::string::npos;
    std::string argument;
    for (char c : path) {
        if (c == '%') {
            argument += "%%";
            continue;
        }
        // These two characters are the quoting backslash after string escaping; a backslash in the
        // path gets two more below, four in all.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            argument += "\\\\";
        // A backslash of the path is itself doubled by the string escape.
        argument += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return quote ? "\"" + argument + "\"" : argument;
}

std::string autostart_entry_text(const AutostartEntry& entry)
{
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n";
    text += "Name=" + single_line(entry.name) + "\n";
    if (!entry.comment.empty())
        text += "Comment=" + single_line(entry.comment) + "\n";
    text += "Exec=" + single_line(desktop_exec_argument(entry.program.string())) + "\n";
    text += "Icon=" + single_line(entry.identifier) + "\n";
    text += "Terminal=false\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Status set_autostart(const AutostartEntry& entry, bool enabled)
{
    auto path = autostart_path(entry.identifier);
    if (!path)
        return fail(path.error());
    std::error_code error;
    if (!enabled && !system_entry_exists(entry.identifier)) {
        // Removing a file that is not there is no error, so switching off twice succeeds.
        fs::remove(*path, error);
        if (error)
            return fail("cannot remove " + path->string() + ": " + error.message());
        return {};
    }
    // Also reached when switching off, as the hidden entry needs the folder too; an existing
    // folder is no error.
    fs::create_directories(path->parent_path(), error);
    if (error)
        return fail("cannot create " + path->parent_path().string() + ": " + error.message());
    std::string text = enabled
                           ? autostart_entry_text(entry)
                           : "[Desktop Entry]\nType=Application\nName=" + single_line(entry.name) + "\nHidden=true\n";
    auto written = lumivora::common::replace_file(*path, text);
    if (!written.in_place())
        return fail("cannot write " + path->string() + ": " + written.error().text());
    return {};
}

} // namespace shell
