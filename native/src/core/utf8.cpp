#include "utf8.hpp"

namespace lumivora::core {

namespace {

// The length of the well-formed sequence at `i`, or 0 when there is none.
std::size_t sequence_length(const unsigned char* bytes, std::size_t size, std::size_t i)
{
    unsigned char lead = bytes[i];
    if (lead < 0x80)
        return 1;
    std::size_t extra;
    // The allowed range of the second byte narrows for the leads whose
    // plain range would admit overlong forms, surrogates or too-large
    // values (RFC 3629, section 4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (size - i <= extra)
        return 0;
    if (bytes[i + 1] < low || bytes[i + 1] > high)
        return 0;
    for (std::size_t k = 2; k <= extra; ++k)
        if ((bytes[i + k] & 0xC0) != 0x80)
            return 0;
    return extra + 1;
}

} // namespace

bool is_valid_utf8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = sequence_length(bytes, text.size(), i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string valid_utf8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = sequence_length(bytes, text.size(), i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

} // namespace lumivora::core
