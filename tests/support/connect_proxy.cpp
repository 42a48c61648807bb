#include "tests/support/connect_proxy.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as tuple values instead of exceptions, so each step checks its error code.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint upstream;
  // 0 means tunnel. Any other value is sent as the response status.
  std::atomic<unsigned> refusal{0};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::thread thread;

  // Relays up to 16384 bytes per read until a read or write fails, which includes end of stream.
  // It then half-closes `to`, so that peer sees the end while the opposite direction keeps
  // flowing.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) break;
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
      (void)written;
      if (write_ec) break;
    }
    boost::system::error_code ignored;  // the other side may be gone already
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve(tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    std::string input;
    // `n` counts through the blank line. Bytes read past it in the same call stay in `input`.
    auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(input), "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    std::string request = input.substr(0, n);
    input.erase(0, n);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // Methods other than CONNECT get 405 even when no refusal is set. For example,
    // refuse_with(407) makes the answer "HTTP/1.1 407 Refused".
    if (unsigned status = refusal.load(); status != 0 || !request.starts_with("CONNECT ")) {
      std::string answer = "HTTP/1.1 " + std::to_string(status ? status : 405) + " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(answer), kNoThrow);
      co_return;
    }
    tcp::socket server(io);
    auto [connect_ec] = co_await server.async_connect(upstream, kNoThrow);
    if (connect_ec) {
      std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(answer), kNoThrow);
      co_return;
    }
    std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(answer), kNoThrow);
    // Bytes the client sent right after its head were already consumed from the socket, so they
    // are forwarded before pumping starts.
    if (!input.empty()) co_await asio::async_write(server, asio::buffer(input), kNoThrow);
    // This waits for both directions. The tunnel ends only when each side has stopped sending.
    co_await (pump(client, server) && pump(server, client));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      // Each connection runs detached. An accept error, such as the acceptor being closed, ends
      // the loop.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(tcp::endpoint upstream) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream;
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
  // freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  // stop makes run return even with tunnels still open, so the join below finishes.
  impl_->io.stop();
  impl_->thread.join();
}

// After the constructor's bind this holds the port the kernel chose in place of 0.
std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Affects only requests whose head is read after this call.
void ConnectProxy::refuse_with(unsigned status) { impl_->refusal = status; }

}  // namespace test_support
