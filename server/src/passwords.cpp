#include "passwords.hpp"

#include <sodium.h>

#include <semaphore>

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

} // namespace

Result<std::string> hash_password(std::string_view password)
{
    char out[crypto_pwhash_argon2id_STRBYTES];
    Slot slot;
    if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE)
        != 0)
        return fail("out of memory while hashing a password");
    return std::string(out);
}

bool verify_password(const std::string& encoded_hash, std::string_view password)
{
    if (encoded_hash.rfind("$argon2id$", 0) != 0)
        return false;
    Slot slot;
    return crypto_pwhash_argon2id_str_verify(encoded_hash.c_str(), password.data(), password.size()) == 0;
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
