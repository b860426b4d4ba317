// The server's command line: the input is split at NUL bytes into arguments.
// Also the public base address, which is read from one of them.

#include "options.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    auto invocation = share::parse_arguments(args);
    (void)invocation;
    for (const std::string& arg : args)
        (void)share::normalise_public_url(arg);
    return 0;
}
