/*
 * Orders a resolver's UDP endpoints for connecting. A stable partition moves every IPv4 endpoint
 * ahead of every IPv6 one and keeps each family's order. Adjacent duplicates are then dropped,
 * using a comparison of the raw socket addresses rather than asio's equality.
 */
#include "src/quic/addresses.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quic::detail {

namespace {

using boost::asio::ip::udp;

// asio's endpoint equality ignores the IPv6 flow information, so compare the socket addresses.
bool same_address(const udp::endpoint& a, const udp::endpoint& b) {
  // Endpoints of different families never match, and this check also makes the casts below read
  // the right sockaddr layout for both sides.
  if (a.protocol() != b.protocol()) return false;
  if (a.protocol() == udp::v4()) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in*>(b.data());
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
         x->sin6_scope_id == y->sin6_scope_id &&
         std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

std::vector<udp::endpoint> order_addresses(std::vector<udp::endpoint> addresses) {
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const udp::endpoint& e) { return e.protocol() == udp::v4(); });
  // std::unique removes only neighbours: A, A, B becomes A, B, but A, B, A keeps all three
  // entries.
  addresses.erase(std::unique(addresses.begin(), addresses.end(), same_address), addresses.end());
  return addresses;
}

}  // namespace quic::detail
