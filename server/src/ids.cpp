/*
 * Makes random identifiers, digests and base64 text with libsodium, and checks the shape of
 * identifiers given as text. Random values and digests all pass through to_hex, whose lower-case
 * output is the one case that the random id and client UUID checks accept. Those checks look at
 * length and characters alone, not at whether a value was ever issued.
 */
#include "ids.hpp"

#include <sodium.h>

#include <vector>

namespace share {

namespace {

std::string to_hex(const unsigned char* data, std::size_t size)
{
    // sodium_bin2hex also writes a terminating NUL: 16 bytes need 33 characters, and 32 remain
    // once the last is dropped.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

bool init_crypto()
{
    // sodium_init gives 1 when it has already run, so a repeated call still succeeds; only -1 is a
    // failure.
    return sodium_init() >= 0;
}

std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return to_hex(buffer.data(), buffer.size());
}

std::string new_random_id()
{
    return random_hex(random_id_bytes);
}

bool is_random_id(std::string_view text)
{
    if (text.size() != random_id_bytes * 2)
        return false;
    for (char c : text)
        if (!is_lower_hex(c))
            return false;
    return true;
}

bool is_client_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Offsets of the hyphens in 8-4-4-4-12: 8, then 8+1+4 = 13, 18 and 23.
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i]))
            return false;
    }
    return true;
}

bool is_upload_key(std::string_view text)
{
    if (text.size() < 16 || text.size() > 64)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

bool is_version_key(std::string_view text)
{
    if (text.empty() || text.size() > 32)
        return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'
                  || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

std::string secret_digest(std::string_view secret)
{
    // No key or salt goes in, so equal secrets give equal digests and a stored one can be matched.
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr,
                       0);
    return to_hex(out, sizeof out);
}

std::string sha256_hex(std::string_view data)
{
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return to_hex(out, sizeof out);
}

bool same_secret(std::string_view a, std::string_view b)
{
    // sodium_memcmp reads one length from both sides, so unequal sizes must return first.
    if (a.size() != b.size())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64(std::string_view data)
{
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts padding and the NUL: one byte takes 5, leaving 4.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      variant);
    out.pop_back(); // the terminating NUL
    return out;
}

} // namespace share
