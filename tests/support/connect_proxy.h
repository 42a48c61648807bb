// A tiny HTTP proxy on 127.0.0.1 that answers CONNECT and tunnels every request to one upstream
// address, whatever host it names (as a proxy that resolved the name to a test server would).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace test_support {

class ConnectProxy {
 public:
  explicit ConnectProxy(boost::asio::ip::tcp::endpoint upstream);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // The heads of the CONNECT requests received, in order.
  std::vector<std::string> requests() const;
  // Later CONNECTs are answered with this status (e.g. 407) instead of a tunnel.
  void refuse_with(unsigned status);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
