// A resolver for clients under test: every host name goes to one loopback port, so URLs without
// a port ("https://zentrova.art/a.bin") reach a test server; IP literals stay as they are (a
// proxy's address, say), with the port asked for. And what the kernel shows of loopback sockets,
// for tests that wait for bytes to arrive at a socket nobody reads or for a server to bind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace test_support {

using LoopbackResolver =
    std::function<std::vector<boost::asio::ip::tcp::endpoint>(std::string_view host, std::uint16_t port)>;

LoopbackResolver loopback_resolver(std::uint16_t server_port);

// One end of a loopback TCP connection as the kernel holds it.
struct TcpEnd {
  bool established = false;        // else the peer has closed its end, or more
  std::size_t unacknowledged = 0;  // bytes sent that the peer's kernel has not acknowledged
  std::size_t unread = 0;          // bytes received that the owner has not read
};
// The end at 127.0.0.1:`port` of the connection to 127.0.0.1:`peer`; absent when there is none.
std::optional<TcpEnd> tcp_end(std::uint16_t port, std::uint16_t peer);

// Waits until the TCP connection from 127.0.0.1:`port` to 127.0.0.1:`peer` holds, at the `port`
// end, something its owner has not read yet: bytes, or the peer's close. False when there is no
// such connection, or when `limit` passed first.
bool wait_until_unread(std::uint16_t port, std::uint16_t peer, std::chrono::milliseconds limit);

// True when process `pid` holds a UDP socket bound to 127.0.0.1:`port`.
bool holds_udp_port(pid_t pid, std::uint16_t port);

}  // namespace test_support
