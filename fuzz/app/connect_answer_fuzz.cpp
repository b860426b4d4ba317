// The body of the backend's answer to the connect exchange.

#include "commands/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto answer = lumivora::commands::parse_connect_response(std::string(reinterpret_cast<const char*>(data), size));
    (void)answer;
    return 0;
}
