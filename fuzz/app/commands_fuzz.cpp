// Page arguments for every command of the table: the first byte picks the
// command, the rest is the JSON the page sent. Only the decoding runs; a
// command's own work (windows, network) is not reached from here.

#include "command_registry.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const auto& table = lumivora::command_table();
    const auto& entry = table[data[0] % table.size()];
    auto raw = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (raw.is_discarded())
        return 0;
    auto args = lumivora::decode_args(entry, raw);
    (void)args;
    return 0;
}
