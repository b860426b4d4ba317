// The shell's open scope: a target from a page or a server, matched against
// the app's pattern; and, after a first NUL byte, any pattern against any
// target, which must either refuse or answer without recursing on either.

#include "shell/open_scope.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    static const std::string app_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    bool allowed = shell::open_scope_allows(app_scope, input);
    // The app's scope lets through only the three schemes, and nothing long.
    if (allowed
        && (input.size() > shell::max_open_target_bytes
            || (input.rfind("http://", 0) != 0 && input.rfind("https://", 0) != 0 && input.rfind("mailto:", 0) != 0
                && input.rfind("tel:", 0) != 0)))
        __builtin_trap();
    auto split = input.find('\0');
    if (split != std::string::npos)
        (void)shell::open_scope_check(input.substr(0, split), input.substr(split + 1));
    return 0;
}
