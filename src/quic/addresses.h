// The order in which a connect tries the resolver's addresses (pure).
#pragma once

#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quic::detail {

// Every IPv4 address before every IPv6 address (an IPv4-mapped IPv6 address is IPv6), each family
// in the resolver's order; then every address equal to the one just before it is removed (same
// family, address and port; for IPv6 also the same flow information and scope).
std::vector<boost::asio::ip::udp::endpoint> order_addresses(
    std::vector<boost::asio::ip::udp::endpoint> addresses);

}  // namespace quic::detail
