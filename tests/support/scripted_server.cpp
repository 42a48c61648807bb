/*
 * Runs a TLS HTTP/1.1 server on its own thread whose answers come from a test-supplied script.
 * Each accepted connection gets a coroutine that does the handshake and then reads request heads
 * one at a time. For each head it records the text and hands an Exchange to the script. The script
 * answers through send, pause, close, drop or reset, and reading continues until the shared
 * Connection is marked closed. Request heads and the accept count are read by the test thread
 * under a mutex or through an atomic.
 */
#include "tests/support/scripted_server.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/loopback.h"
#include "tests/support/pki.h"

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Completion errors become tuple values, so no step throws on a dropped client.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Exchange::Connection {
  Connection(tcp::socket socket, asio::ssl::context& tls) : stream(std::move(socket), tls) {}
  asio::ssl::stream<tcp::socket> stream;
  // Set when a write fails or the socket is closed. serve then stops reading, and send and close
  // do nothing.
  bool closed = false;
};

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Converts through unsigned char, so bytes above 127 never reach tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any code not listed gets this phrase. For example, 416 yields "HTTP/1.1 416 Status".
    default: return "Status";
  }
}

// A std::exception leaving a connection coroutine is printed to stderr instead of rethrown, so the
// io thread keeps serving.
void report(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scripted server: %s\n", e.what());
  }
}

}  // namespace

Exchange::Exchange(std::shared_ptr<Connection> connection, std::string request)
    : connection_(std::move(connection)), request_(std::move(request)) {}

std::string Exchange::target() const {
  auto first = request_.find(' ');
  if (first == std::string::npos) return {};
  auto second = request_.find(' ', first + 1);
  // "GET /a.bin HTTP/1.1" gives "/a.bin". Without a second space, the count is huge and substr
  // returns the rest of the head.
  return request_.substr(first + 1, second - first - 1);
}

std::string Exchange::header(std::string_view name) const {
  // The match is case-insensitive on "name:", and only the first occurrence counts. A missing
  // header and an empty value both give "".
  std::string wanted = lower(name) + ":";
  std::size_t line = request_.find("\r\n");
  // The search starts after the request line. The trailing blank line of the head never matches,
  // because it is empty.
  while (line != std::string::npos && line + 2 < request_.size()) {
    std::size_t start = line + 2;
    std::size_t end = request_.find("\r\n", start);
    std::string_view text(request_.data() + start, (end == std::string::npos ? request_.size() : end) - start);
    if (lower(text.substr(0, wanted.size())) == wanted) {
      std::string_view value = text.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    line = end;
  }
  return {};
}

std::uint16_t Exchange::peer_port() const {
  boost::system::error_code ec;
  auto peer = connection_->stream.next_layer().remote_endpoint(ec);
  // 0 when the socket is already closed or has no peer.
  return ec ? 0 : peer.port();
}

asio::awaitable<void> Exchange::send(std::string bytes) {
  if (connection_->closed) co_return;
  auto [ec, n] = co_await asio::async_write(connection_->stream, asio::buffer(bytes), kNoThrow);
  (void)n;
  if (ec) connection_->closed = true;  // the client went away; later sends are no-ops
}

asio::awaitable<void> Exchange::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kNoThrow);
}

// Waits until everything sent has been acknowledged by the client's kernel and read by the client.
// Both ends are on loopback, so the two rows of one connection show this. It polls every 1 ms and
// returns early if either row disappears.
asio::awaitable<void> Exchange::read_by_client() {
  boost::system::error_code ec;
  const std::uint16_t port = connection_->stream.next_layer().local_endpoint(ec).port();
  const std::uint16_t peer = peer_port();
  if (ec || peer == 0) co_return;
  for (;;) {
    // Acknowledged by the client's kernel, so arrived there; then no longer waiting unread.
    auto here = tcp_end(port, peer);
    auto there = tcp_end(peer, port);
    if (!here || !there || (here->unacknowledged == 0 && there->unread == 0)) co_return;
    co_await pause(std::chrono::milliseconds(1));
  }
}

asio::awaitable<void> Exchange::close() {
  if (connection_->closed) co_return;
  // async_shutdown waits for the peer's close_notify too; a client may never send one, so the
  // wait is bounded.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  // Whichever finishes first wins and the other operation is cancelled, so this takes at most 200
  // ms.
  co_await asio::experimental::make_parallel_group(connection_->stream.async_shutdown(asio::deferred),
                                                   timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The socket is closed whether or not the client answered the shutdown.
  drop();
}

void Exchange::drop() {
  boost::system::error_code ignored;  // closing a socket the client already closed is fine
  // Closes the TCP socket without sending a TLS close_notify.
  connection_->stream.next_layer().close(ignored);
  connection_->closed = true;
}

void Exchange::reset() {
  boost::system::error_code ignored;
  // Linger on with a timeout of 0 makes close send a reset instead of an orderly FIN.
  connection_->stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  drop();
}

bool Exchange::closed() const { return connection_->closed; }

// True when a read fails, meaning the client closed or reset. False on timeout or when this side
// has already closed. Data arriving meanwhile is read and discarded.
asio::awaitable<bool> Exchange::client_closed(std::chrono::milliseconds limit) {
  if (connection_->closed) co_return false;
  auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char scratch[4096];
    // The timer runs to the fixed give_up time, so repeated reads do not extend the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, give_up);
    auto [order, read_ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            connection_->stream.async_read_some(asio::buffer(scratch), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)n;
    (void)timer_ec;
    // A 1 means the timer finished first.
    if (order[0] == 1) co_return false;
    if (read_ec) co_return true;
  }
}

struct ScriptedTlsServer::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Script script;
  // Counts successful accepts, including connections whose handshake later fails.
  std::atomic<std::size_t> accepts{0};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    auto connection = std::make_shared<Exchange::Connection>(std::move(socket), tls);
    auto [handshake_ec] = co_await connection->stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (handshake_ec) co_return;  // the client refused the certificate: nothing to serve
    std::string input;
    while (!connection->closed) {
      // Bytes past the head stay in `input` and are scanned for the next head.
      auto [ec, n] = co_await asio::async_read_until(connection->stream, asio::dynamic_buffer(input), "\r\n\r\n",
                                                     kNoThrow);
      if (ec) co_return;
      Exchange exchange(connection, input.substr(0, n));
      input.erase(0, n);
      {
        std::lock_guard lock(mutex);
        requests.push_back(exchange.request());
      }
      // The next request is not read until the script returns.
      co_await script(exchange);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;  // closed by the destructor
      ++accepts;
      asio::co_spawn(io, serve(std::move(socket)), report);
    }
  }
};

ScriptedTlsServer::ScriptedTlsServer(Script script) : impl_(std::make_unique<Impl>()) {
  const TestPki& pki = test_pki();
  impl_->tls.use_certificate_chain_file(pki.server_cert);
  impl_->tls.use_private_key_file(pki.server_key, asio::ssl::context::pem);
  impl_->script = std::move(script);
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  // Lets the listening port be bound again while old connections are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), report);
  // The raw pointer stays valid because the destructor joins the thread before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedTlsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t ScriptedTlsServer::accepts() const { return impl_->accepts.load(); }

std::vector<std::string> ScriptedTlsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::string head(unsigned status, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // For example, head(206, {{"Content-Range", "bytes 0-9/100"}}) gives "HTTP/1.1 206 Partial
  // Content\r\nContent-Range: bytes 0-9/100\r\n\r\n".
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : fields) text.append(name).append(": ").append(value).append("\r\n");
  return text + "\r\n";
}

std::string fixed_response(unsigned status, std::string_view body) {
  // Content-Length is the body's size, so for example "abc" gets "Content-Length: 3".
  return head(status, {{"Content-Length", std::to_string(body.size())}}) + std::string(body);
}

std::string chunk(std::string_view data) {
  char size[32];
  // The size is in lowercase hex. For example, 26 bytes gives "1a\r\n" before the data.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Each trailer must be passed as a full line ending in "\r\n". An empty argument gives
// "0\r\n\r\n".
std::string last_chunk(std::string_view trailers) { return "0\r\n" + std::string(trailers) + "\r\n"; }

}  // namespace test_support
