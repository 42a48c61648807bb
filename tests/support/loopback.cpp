#include "tests/support/loopback.h"

#include <string>

namespace test_support {

LoopbackResolver loopback_resolver(std::uint16_t server_port) {
  return [server_port](std::string_view host, std::uint16_t port) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(host), ec);
    if (!ec) return std::vector<ip::tcp::endpoint>{{address, port}};
    return std::vector<ip::tcp::endpoint>{{ip::make_address_v4("127.0.0.1"), server_port}};
  };
}

}  // namespace test_support
