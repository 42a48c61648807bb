// A resolver for clients under test: every host name goes to one loopback port, so URLs without
// a port ("https://zentrova.art/a.bin") reach a test server; IP literals stay as they are (a
// proxy's address, say), with the port asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace test_support {

using LoopbackResolver =
    std::function<std::vector<boost::asio::ip::tcp::endpoint>(std::string_view host, std::uint16_t port)>;

LoopbackResolver loopback_resolver(std::uint16_t server_port);

}  // namespace test_support
