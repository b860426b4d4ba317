#pragma once
// Passwords are kept only as Argon2id hashes (libsodium's encoded form, which
// carries its own salt and cost settings), of their Unicode NFC form.

#include "result.hpp"

#include <string>
#include <string_view>

namespace share {

Result<std::string> hash_password(std::string_view password);
bool verify_password(const std::string& encoded_hash, std::string_view password);

// Spends the same work as a verification, for unknown user names, so that
// answer times do not tell which names exist.
void waste_a_verification(std::string_view password);

} // namespace share
