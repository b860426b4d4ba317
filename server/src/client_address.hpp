#pragma once
// The address of the client behind a request. Behind a reverse proxy every
// connection comes from the proxy; only a proxy the operator names is
// believed about who it forwards for, so that a client cannot pick its own
// address by sending the header itself.

#include "result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace share {

// Addresses and networks: "192.0.2.7", "10.0.0.0/8", "::1", "fd00::/8".
class AddressSet {
public:
    static Result<AddressSet> parse(const std::vector<std::string>& items);
    bool contains(const std::string& address) const;
    bool empty() const { return m_networks.empty(); }

private:
    struct Network {
        std::array<unsigned char, 16> bytes {}; // IPv4 as mapped IPv6
        int prefix = 128;
    };
    std::vector<Network> m_networks;
};

// The address text in its canonical form; empty when it is no IP address.
// Brackets and a port ("[::1]:80", "192.0.2.1:80") are dropped.
std::string canonical_address(const std::string& text);

// The key that per-address limits count under: an IPv4 address itself, an
// IPv6 address by its /64 network, since one subscriber commonly holds a
// whole /64 and could otherwise step round every limit.
std::string limit_key(const std::string& address);

// The client address of a request that came from `peer`. When `peer` is a
// trusted proxy, the forwarding headers (all lines of each, in order) are
// walked from the nearest hop outwards past trusted proxies; `Forwarded`
// wins over `X-Forwarded-For`. Otherwise the headers are ignored.
std::string client_address(const std::string& peer, const std::vector<std::string>& forwarded,
                           const std::vector<std::string>& x_forwarded_for, const AddressSet& proxies);

} // namespace share
