/*
 * Parses minisign public keys and signatures, and checks data against them with libsodium. The
 * decode functions strip an outer base64 layer and hand the text to the parse functions, which
 * split it into lines, check its shape and copy fixed byte ranges into a PublicKey or Signature.
 * verify then takes both and makes two signature checks, first over the data or its hash, then
 * over the first signature and the trusted comment. A parsed Signature is only well formed:
 * nothing vouches for its trusted comment until verify succeeds.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

namespace shell::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure, so
// both non-negative results count as ready. A failure is remembered and not retried.
bool sodium_ready()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// Strict base64 (standard alphabet, padded); the ignored characters may
// surround or split the text.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, const char* ignore)
{
    // Four characters give three bytes, and the extra 3 covers the remainder the division drops:
    // 56 characters get room for 45 bytes, of which a key line's 42 remain after the resize.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot use and may still
    // return 0, so the text counts as decoded only when that pointer reached its end.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignore, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return fail("not valid base64");
    bytes.resize(length);
    return bytes;
}

// Lines without their "\n" or "\r\n"; a final line end is optional.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    // Blank lines at the end carry nothing.
    while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos)
        lines.pop_back();
    return lines;
}

} // namespace

std::string key_id_text(const KeyId& id)
{
    // The id is a little-endian number, which minisign prints without leading zeros in the comment of every key
    // and signature file; naming it the same way lets a user match our message against their files.
    std::uint64_t number = 0;
    // Starting from the last byte puts the first one lowest: an id of 34 12 (hex) and six zero
    // bytes becomes 0x1234 and prints as "1234".
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte)
        number = number << 8 | *byte;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%" PRIX64, number);
    return digits;
}

Result<PublicKey> parse_public_key(std::string_view text)
{
    auto lines = split_lines(text);
    if (lines.size() != 2)
        return fail("a public key has two lines, a comment and the key");
    // substr stops at the line's end, so a line shorter than the prefix just compares unequal.
    if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
        return fail("the public key's first line is not an untrusted comment");
    auto bytes = base64_decode(lines[1], nullptr);
    if (!bytes)
        return fail("the public key's key line is " + bytes.error());
    // 2 algorithm bytes, 8 of key id and 32 of key; the fixed indexes and copies below rely on
    // this length.
    if (bytes->size() != 42)
        return fail("the public key's key line has the wrong length");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail("the public key is not an Ed25519 key");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<PublicKey> decode_public_key(std::string_view base64)
{
    if (base64.empty())
        return fail("no public key is configured");
    // Blanks and line breaks are ignored in this outer layer only; the key line inside is decoded
    // with nothing ignored.
    auto text = base64_decode(base64, " \t\r\n");
    if (!text)
        return fail("the public key is " + text.error());
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<Signature> parse_signature(std::string_view text)
{
    auto lines = split_lines(text);
    if (lines.size() != 4)
        return fail("a signature has four lines, found " + std::to_string(lines.size()));
    if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
        return fail("the signature's first line is not an untrusted comment");
    auto main = base64_decode(lines[1], nullptr);
    if (!main)
        return fail("the signature line is " + main.error());
    if (main->size() != 74)
        return fail("the signature line has the wrong length");
    Signature signature;
    if ((*main)[0] == 'E' && (*main)[1] == 'd')
        signature.prehashed = false;
    else if ((*main)[0] == 'E' && (*main)[1] == 'D')
        signature.prehashed = true;
    else
        return fail("the signature's algorithm is not supported");
    std::copy_n(main->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(main->begin() + 10, 64, signature.signature.begin());

    if (lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
        return fail("the signature's third line is not a trusted comment");
    // The prefix is left out because verify rebuilds the signed bytes from this text alone.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));

    auto global = base64_decode(lines[3], nullptr);
    if (!global)
        return fail("the global signature line is " + global.error());
    if (global->size() != 64)
        return fail("the global signature has the wrong length");
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

Result<Signature> decode_signature(std::string_view base64)
{
    auto text = base64_decode(base64, " \t\r\n");
    if (!text)
        return fail("the signature is " + text.error());
    return parse_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Status verify(const PublicKey& key, std::string_view data, const Signature& signature)
{
    if (!sodium_ready())
        return fail("the signature library cannot be initialised");
    // Tested before the signature so that a wrong key is reported with both ids, not as data that
    // does not match.
    if (signature.key_id != key.key_id)
        return fail("the signature was made with another key (key id " + key_id_text(signature.key_id) + ", expected "
                    + key_id_text(key.key_id) + ")");

    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_length = data.size();
    // Declared outside the branch because message may point into it until the check below.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
    if (signature.prehashed) {
        static_assert(crypto_generichash_BYTES_MAX == 64, "minisign prehashes with BLAKE2b-512");
        crypto_generichash(hash.data(), hash.size(), message, message_length, nullptr, 0);
        message = hash.data();
        message_length = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, message_length, key.key.data()) != 0)
        return fail("the signature does not match the data");

    // The trusted comment is bound to the signature by a second signature.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    // The order matters: the 64 signature bytes come first, then the comment's text, so a 10-byte
    // comment gives 74 bytes to check.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data())
        != 0)
        return fail("the trusted comment's signature does not match");
    return {};
}

} // namespace shell::minisign
