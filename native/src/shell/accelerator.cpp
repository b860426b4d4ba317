#include "accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace shell {

namespace {
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
} // namespace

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

} // namespace shell
