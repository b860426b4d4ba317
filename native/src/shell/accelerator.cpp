/*
 * Turns text such as "Ctrl+Shift+P" into modifier flags plus one key name, compares such
 * combinations and looks up what one is commonly used for. Parsing keeps the spelling of a longer
 * key name; the spellings of one key are folded together only when two combinations are compared.
 * The lookup runs its own table through the same parser and comparison, so a combination typed in
 * another order or case still matches its row.
 */
#include "accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <string_view>

namespace shell {

namespace {
std::string lower(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for a negative char, which a byte
    // above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One spelling per key, so that the key grab's aliases compare equal.
std::string canonical_key(const std::string& key)
{
    std::string name = lower(key);
    if (name == "prior" || name == "pageup" || name == "page_up")
        return "page_up";
    if (name == "next" || name == "pagedown" || name == "page_down")
        return "page_down";
    if (name == "return" || name == "enter")
        return "return";
    // Names outside the three groups are only lower-cased, so "F5" equals "f5".
    return name;
}

struct CommonUse {
    std::string_view combination;
    std::string_view use;
};

// The keys that editors, browsers, terminals and file managers all give the
// same meaning, and the window manager's own.
constexpr std::array<CommonUse, 22> common_uses = {{
    {"Ctrl+C", "Copy"},
    {"Ctrl+X", "Cut"},
    {"Ctrl+V", "Paste"},
    {"Ctrl+Insert", "Copy"},
    {"Shift+Insert", "Paste"},
    {"Shift+Delete", "Cut"},
    {"Ctrl+Z", "Undo"},
    {"Ctrl+Y", "Redo"},
    {"Ctrl+Shift+Z", "Redo"},
    {"Ctrl+A", "Select All"},
    {"Ctrl+S", "Save"},
    {"Ctrl+F", "Find"},
    {"Ctrl+P", "Print"},
    {"Ctrl+W", "Close"},
    {"Alt+F4", "closing the window"},
    {"Ctrl+Q", "Quit"},
    {"Ctrl+Tab", "the next tab"},
    {"Ctrl+Shift+Tab", "the previous tab"},
    {"Ctrl+Page_Up", "the previous tab"},
    {"Ctrl+Page_Down", "the next tab"},
    {"Alt+Tab", "switching windows"},
    {"Alt+Shift+Tab", "switching windows"},
}};

} // namespace

// Splits at each plus sign. Modifiers may come in any order, but the first part that is no
// modifier becomes the key and a part after it is refused: "P+Ctrl" fails, as does "Ctrl+Shift"
// for want of a key.
Result<Accelerator> parse_accelerator(const std::string& text)
{
    Accelerator accelerator;
    std::stringstream parts(text);
    std::string part;
    std::string key;
    while (std::getline(parts, part, '+')) {
        if (part.empty())
            return fail("invalid accelerator `" + text + "`");
        if (!key.empty())
            return fail("invalid accelerator `" + text + "`: the key must come last");
        std::string name = lower(part);
        if (name == "ctrl" || name == "control" || name == "commandorcontrol" || name == "cmdorctrl")
            accelerator.ctrl = true;
        else if (name == "shift")
            accelerator.shift = true;
        else if (name == "alt" || name == "option")
            accelerator.alt = true;
        else if (name == "super" || name == "meta" || name == "cmd" || name == "command")
            accelerator.super = true;
        else
            key = part.size() == 1
                      ? std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))))
                      : part;
    }
    if (key.empty())
        return fail("invalid accelerator `" + text + "`: no key");
    accelerator.key = key;
    return accelerator;
}

bool same_combination(const Accelerator& a, const Accelerator& b)
{
    return a.ctrl == b.ctrl && a.alt == b.alt && a.shift == b.shift && a.super == b.super
           && canonical_key(a.key) == canonical_key(b.key);
}

std::string common_use(const Accelerator& accelerator)
{
    for (const CommonUse& entry : common_uses) {
        // Both sides pass through canonical_key: "control+next" gives ctrl and "next", which meets
        // the "Ctrl+Page_Down" row as "page_down".
        auto parsed = parse_accelerator(std::string(entry.combination));
        if (parsed && same_combination(*parsed, accelerator))
            return std::string(entry.use);
    }
    return {};
}

} // namespace shell
