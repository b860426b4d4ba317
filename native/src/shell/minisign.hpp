#pragma once
// Ed25519 signatures in minisign's file format, checked with libsodium.
//
// A public key is two lines: an untrusted comment and base64 of
// "Ed" + key id (8 bytes) + key (32 bytes). A signature is four lines: an
// untrusted comment, base64 of algorithm (2 bytes) + key id + signature
// (64 bytes), the trusted comment, and base64 of the global signature over
// the signature followed by the trusted comment's text. Algorithm "Ed" signs
// the data itself; "ED" signs its BLAKE2b-512 hash.

#include "result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct Signature {
    bool prehashed = false;
    KeyId key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature {};
};

// The two-line text of a public-key file.
Result<PublicKey> parse_public_key(std::string_view text);
// Base64 of that text, the form in which the updater's key is configured.
Result<PublicKey> decode_public_key(std::string_view base64);

// The four-line text of a signature file.
Result<Signature> parse_signature(std::string_view text);
// Base64 of that text, the form in which an update manifest carries it.
Result<Signature> decode_signature(std::string_view base64);

// Checks the data's signature and the trusted comment's global signature.
Status verify(const PublicKey& key, std::string_view data, const Signature& signature);

// The key id as minisign prints it: 16 upper-case hex digits, little-endian.
std::string key_id_text(const KeyId& id);

} // namespace shell::minisign
