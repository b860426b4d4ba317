/*
 * Works out which address a request came from and under which key its limits are counted. Text is
 * first brought to one 16-byte form by to_bytes, so that a single loop in AddressSet can match
 * IPv4 and IPv6 alike. client_address starts from the peer and steps back through the hops of the
 * forwarding headers for as long as the address in hand belongs to the trusted set. No state is
 * kept between calls.
 */
#include "client_address.hpp"

#include "text.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>
#include <cstring>

namespace share {

namespace {

// IPv4 text is stored as mapped IPv6: ten zero bytes, two of 0xff, then the four address bytes.
// `v4` tells how the text was written, not what it means: mapped IPv6 text gives the same bytes
// but leaves it false. On failure both outputs stay as they were.
bool to_bytes(const std::string& text, std::array<unsigned char, 16>& bytes, bool& v4)
{
    in_addr a4 {};
    in6_addr a6 {};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        bytes.fill(0);
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &a4, 4);
        v4 = true;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        std::memcpy(bytes.data(), &a6, 16);
        v4 = false;
        return true;
    }
    return false;
}

// Empty pieces are kept, so "a,,b" gives three items and an empty string gives one. Callers that
// do not want them have to skip them.
std::vector<std::string> split(const std::string& s, char separator)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        auto next = s.find(separator, pos);
        out.push_back(trim(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos)));
        if (next == std::string::npos)
            return out;
        pos = next + 1;
    }
}

// The "for" value of one Forwarded element, unquoted.
std::string forwarded_for(const std::string& element)
{
    for (const std::string& pair : split(element, ';')) {
        auto eq = pair.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(pair.substr(0, eq));
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "for")
            continue;
        std::string value = trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    // An element without a "for" still takes up a hop. Its empty text ends the walk in
    // client_address instead of being passed over.
    return {};
}

} // namespace

std::string canonical_address(const std::string& input)
{
    std::string text = input;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos)
            return {};
        text = text.substr(1, close - 1);
    } else if (auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        text = text.substr(0, colon); // IPv4 with a port
    }
    std::array<unsigned char, 16> bytes {};
    bool v4 = false;
    if (!to_bytes(text, bytes, v4))
        return {};
    char out[INET6_ADDRSTRLEN] = {};
    // A mapped address is written as plain IPv4, so that one client has one spelling whichever way
    // its address was given.
    if (v4
        || (bytes[10] == 0xff && bytes[11] == 0xff
            && std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; })))
        inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
    else
        inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return out;
}

std::string limit_key(const std::string& address)
{
    std::array<unsigned char, 16> bytes {};
    bool v4 = false;
    // IPv4 text, and text that is no address, is its own key. For other IPv6 addresses the last 8
    // of the 16 bytes are cleared below, which leaves the 64 network bits.
    if (!to_bytes(address, bytes, v4) || v4)
        return address;
    if (bytes[10] == 0xff && bytes[11] == 0xff
        && std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }))
        return canonical_address(address);
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return std::string(out) + "/64";
}

Result<AddressSet> AddressSet::parse(const std::vector<std::string>& items)
{
    AddressSet set;
    for (const std::string& item : items) {
        for (const std::string& one : split(item, ',')) {
            if (one.empty())
                continue;
            auto slash = one.find('/');
            Network n;
            bool v4 = false;
            if (!to_bytes(one.substr(0, slash), n.bytes, v4))
                return fail("not an IP address or network: \"" + one + "\"");
            int max = v4 ? 32 : 128;
            int prefix = max;
            if (slash != std::string::npos) {
                const std::string digits = one.substr(slash + 1);
                auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
                // The whole text after the slash must be a number, so "/8x" and a bare "/" are
                // refused, as is an IPv4 prefix above 32.
                if (error != std::errc {} || end != digits.data() + digits.size() || digits.empty() || prefix < 0
                    || prefix > max)
                    return fail("bad network prefix in \"" + one + "\"");
            }
            // IPv4 prefixes are counted from the start of the 16 bytes: /8 becomes 104, the 96
            // bits of the mapped form and 8 of the address.
            n.prefix = v4 ? prefix + 96 : prefix;
            set.m_networks.push_back(n);
        }
    }
    return set;
}

bool AddressSet::contains(const std::string& address) const
{
    std::array<unsigned char, 16> bytes {};
    bool v4 = false;
    if (!to_bytes(address, bytes, v4))
        return false;
    for (const Network& n : m_networks) {
        int bits = n.prefix;
        bool match = true;
        // Compares byte by byte until the prefix is used up. For an IPv4 /12, `bits` starts at
        // 108: thirteen bytes are compared whole, then 4 bits remain and the mask is 0xf0. A
        // prefix of 0 compares nothing and matches.
        for (int i = 0; i < 16 && bits > 0 && match; ++i, bits -= 8) {
            unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
            match = (bytes[i] & mask) == (n.bytes[i] & mask);
        }
        if (match)
            return true;
    }
    return false;
}

std::string client_address(const std::string& peer, const std::vector<std::string>& forwarded,
                           const std::vector<std::string>& x_forwarded_for, const AddressSet& proxies)
{
    if (!proxies.contains(peer))
        return peer;
    std::vector<std::string> hops; // the client first, the nearest proxy last
    if (!forwarded.empty()) {
        for (const std::string& line : forwarded)
            for (const std::string& element : split(line, ','))
                hops.push_back(forwarded_for(element));
    } else {
        for (const std::string& line : x_forwarded_for)
            for (const std::string& hop : split(line, ','))
                hops.push_back(hop);
    }
    std::string current = peer;
    // With hops A, B, C and a trusted peer, where C is trusted and B is not, the answer is B. A is
    // not looked at, since B could have written anything there.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        // Each trusted hop vouches for the one before it; an unreadable or
        // hidden address ends the walk at the last trusted one.
        std::string address = canonical_address(*it);
        if (address.empty())
            return current;
        current = address;
        if (!proxies.contains(address))
            return address;
    }
    return current;
}

} // namespace share
