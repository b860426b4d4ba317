#include "passwords.hpp"

#include <sodium.h>
#include <uninorm.h>

#include <cstdlib>
#include <semaphore>
#include <string>

namespace share {

namespace {

// Each hash takes 64 MiB for a moment; two at a time bounds the memory.
std::counting_semaphore<2> hashing_slots(2);

struct Slot {
    Slot() { hashing_slots.acquire(); }
    ~Slot() { hashing_slots.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// One password, however the keyboard or the platform composed it: "ä" typed
// as one code point or as "a" and a combining mark is the same password.
// Text that is not UTF-8 (refused before it gets here) stays as it is.
std::string composed(std::string_view password)
{
    std::size_t length = 0;
    uint8_t* nfc = u8_normalize(UNINORM_NFC, reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                                nullptr, &length);
    if (!nfc)
        return std::string(password);
    std::string text(reinterpret_cast<const char*>(nfc), length);
    std::free(nfc);
    return text;
}

bool verifies(const std::string& encoded_hash, std::string_view password)
{
    Slot slot;
    return crypto_pwhash_argon2id_str_verify(encoded_hash.c_str(), password.data(), password.size()) == 0;
}

} // namespace

Result<std::string> hash_password(std::string_view password)
{
    const std::string nfc = composed(password);
    char out[crypto_pwhash_argon2id_STRBYTES];
    Slot slot;
    if (crypto_pwhash_argon2id_str(out, nfc.data(), nfc.size(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE)
        != 0)
        return fail("out of memory while hashing a password");
    return std::string(out);
}

bool verify_password(const std::string& encoded_hash, std::string_view password)
{
    if (encoded_hash.rfind("$argon2id$", 0) != 0)
        return false;
    const std::string nfc = composed(password);
    if (verifies(encoded_hash, nfc))
        return true;
    // An account made before passwords were composed holds the hash of the
    // text exactly as it was typed then.
    return nfc != password && verifies(encoded_hash, password);
}

void waste_a_verification(std::string_view password)
{
    static const std::string decoy = [] {
        auto hash = hash_password("decoy password that no account has");
        return hash ? *hash : std::string();
    }();
    (void)verify_password(decoy, password);
}

} // namespace share
