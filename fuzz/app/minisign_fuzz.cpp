// Public keys and signatures in minisign's format, as text and as the base64
// that the build configuration and the manifest carry. The first byte picks
// the reader; a signature that reads is also checked against a fixed key.

#include "shell/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    namespace minisign = shell::minisign;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0:
        (void)minisign::parse_public_key(text);
        break;
    case 1:
        (void)minisign::decode_public_key(text);
        break;
    case 2:
    case 3: {
        auto signature = data[0] % 4 == 2 ? minisign::parse_signature(text) : minisign::decode_signature(text);
        if (signature) {
            minisign::PublicKey key;
            key.key_id = signature->key_id;
            (void)minisign::verify(key, "package bytes", *signature);
            (void)minisign::key_id_text(signature->key_id);
        }
        break;
    }
    }
    return 0;
}
