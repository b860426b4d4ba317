#pragma once
// Identifiers and secrets: random values from the operating system's
// cryptographic source, their checks, and the one-way digests under which
// secrets are stored.

#include <cstddef>
#include <string>
#include <string_view>

namespace share {

// Must run once before anything else here (libsodium's initialisation).
bool init_crypto();

// Lower-case hex of `bytes` random bytes.
std::string random_hex(std::size_t bytes);

// Image identifiers and delete keys: 128 random bits as 32 lower-case hex digits.
inline constexpr std::size_t random_id_bytes = 16;
std::string new_random_id();
bool is_random_id(std::string_view text);

// The client identifier as the app sends it: 36 characters, lower-case
// hex in groups of 8-4-4-4-12 joined by hyphens.
bool is_client_uuid(std::string_view text);

// VERSION_KEY values: 1 to 32 characters of digits, letters, '.', '-', '+'.
bool is_version_key(std::string_view text);

// Idempotency-Key values of uploads: 16 to 64 letters, digits, '-' or '_'.
bool is_upload_key(std::string_view text);

// Lower-case hex of a keyed-free BLAKE2b-256 digest; secrets (delete keys,
// session and connect tokens) are stored only this way.
std::string secret_digest(std::string_view secret);

// Lower-case hex SHA-256 of content (entity tags, integrity).
std::string sha256_hex(std::string_view data);

// Equality that takes the same time wherever the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// Standard base64 with padding.
std::string base64(std::string_view data);

} // namespace share
