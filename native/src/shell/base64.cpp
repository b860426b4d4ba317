/*
 * Encodes bytes as base64 through libsodium; with no bytes the buffer holds only the terminator,
 * so the result is an empty string.
 */
#include "base64.hpp"

#include <sodium.h>

namespace shell {

std::string base64_encode(const std::vector<std::uint8_t>& bytes)
{
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    // The length counts the terminating NUL.
    text.pop_back();
    return text;
}

} // namespace shell
