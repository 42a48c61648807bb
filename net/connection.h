// One TLS connection of the client, the time-outs of its socket operations, and the pool of idle
// connections.
//
// OpenSSL works on the socket itself (no memory BIOs in between) and the coroutines here wait
// only for the socket to become ready, so one read takes whatever TLS has decrypted and whatever
// the socket already holds, many records at a time. Every wait is bounded by the connection's
// one Deadline, which cancels the socket's operation once its time has passed.
//
// Threads: a Connection is used by one coroutine at a time, on its executor: the one it was made
// with, or the one the pool last handed it to. Its deadline runs there too.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/deadline.h"

struct ssl_st;
struct ssl_ctx_st;

namespace net {

using Clock = std::chrono::steady_clock;

// The outcome of one operation on a connection.
struct Timed {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool timed_out = false;  // the deadline passed first; the operation was cancelled
  bool cancelled = false;  // the caller cancelled the coroutine
  bool ok() const { return !ec && !timed_out && !cancelled; }
};

struct Connection {
  Connection(const boost::asio::any_io_executor& executor, ssl_ctx_st* tls);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Hands an idle connection to another executor of its io_context, where its next user runs
  // (another strand): the deadline is made anew there. The old one rests, and a wait of it still
  // queued on the old executor finds itself outdated without touching the connection.
  void move_to(const boost::asio::any_io_executor& to);

  boost::asio::execution_context* context;  // where the socket lives; it must die before that
  boost::asio::any_io_executor executor;    // where the connection is used and its deadline runs
  boost::asio::ip::tcp::socket socket;
  ssl_st* ssl = nullptr;             // the TLS session, on the socket once connected; owned
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed (plaintext once TLS is up)
  boost::system::error_code tls_ended;  // how TLS reading ended (eof for close_notify), once it has
  std::string pool_key;
  Clock::time_point idle_since;
  std::shared_ptr<Deadline> deadline;
};

// The plain socket operations of the connect (each within `deadline`).
boost::asio::awaitable<Timed> tcp_connect(Connection& c, const boost::asio::ip::tcp::endpoint& to,
                                          Clock::time_point deadline);
boost::asio::awaitable<Timed> tcp_write(Connection& c, std::string_view bytes, Clock::time_point deadline);
// Appends what the socket has, up to `max` bytes, to the buffer, waiting until there is some.
boost::asio::awaitable<Timed> tcp_read(Connection& c, std::size_t max, Clock::time_point deadline);

// TLS on the connected socket: the session is made from `tls` and `c.ssl` set up beforehand.
boost::asio::awaitable<Timed> tls_handshake(Connection& c, Clock::time_point deadline);
boost::asio::awaitable<Timed> tls_write(Connection& c, std::string_view bytes, Clock::time_point deadline);
// Reads plaintext into `into`: everything TLS has decrypted or can decrypt from what the socket
// already holds, as far as it fits, waiting for the socket only while there is nothing at all.
// The server's close_notify is eof; a TCP close without it is stream_truncated.
boost::asio::awaitable<Timed> tls_read_into(Connection& c, std::span<char> into, Clock::time_point deadline);
// The same into the buffer, appending up to `max` bytes.
boost::asio::awaitable<Timed> tls_read(Connection& c, std::size_t max, Clock::time_point deadline);

// True when nothing waits on an idle connection: a close from the server, a TLS alert or stray
// bytes all mean the next response could not be told apart from them.
bool quiet(Connection& c);

// Idle connections by "host:port", newest last. Thread-safe: downloads on many workers share it.
// A connection stays on the io_context it was made on; the client outlives io_contexts (it sits
// in a process-wide slot), so the idle connections of an io_context are closed when that context
// shuts down, before its services go. Any other connection the pool lets go (too old, one too
// many) is closed on its own executor: a worker never touches another worker's connections.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::size_t max_per_key, Clock::duration max_idle)
      : max_per_key_(max_per_key), max_idle_(max_idle) {}

  // The newest idle connection for `key` that lives in the io_context of `executor` (its reactor
  // is the one that runs) and is still usable, handed to `executor`; or null. Called on
  // `executor`.
  std::unique_ptr<Connection> take(const std::string& key,
                                   const boost::asio::any_io_executor& executor);
  // Keeps a connection whose last response was read completely and left nothing behind. Called
  // on the connection's executor, with its deadline at rest.
  void put(std::unique_ptr<Connection> connection);
  // Closes the idle connections that live in `context`.
  void drop(const boost::asio::execution_context* context);

 private:
  std::size_t max_per_key_;
  Clock::duration max_idle_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

}  // namespace net
