#pragma once
// Standard base64 (padded), as data: addresses carry it.

#include <cstdint>
#include <string>
#include <vector>

namespace shell {

std::string base64_encode(const std::vector<std::uint8_t>& bytes);

} // namespace shell
