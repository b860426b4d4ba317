// The capture shortcut as a page or the settings file gives it: parsed,
// compared with the keys every program uses and with this program's own.
// An accepted combination must parse and clash with nothing, and every
// parsed combination is the same as itself.

#include "shell/accelerator.hpp"
#include "ui/shortcuts.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = shell::parse_accelerator(text);
    if (parsed && !shell::same_combination(*parsed, *parsed))
        __builtin_trap();
    if (lumivora::ui::check_capture_shortcut(text).ok() && (!parsed || !shell::common_use(*parsed).empty()))
        __builtin_trap();
    return 0;
}
