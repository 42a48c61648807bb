// One TLS connection of the client, the deadline race every socket operation runs in, and the
// pool of idle connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace net {

using Clock = std::chrono::steady_clock;

struct Connection {
  Connection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& tls);

  boost::asio::execution_context* context;  // where the socket lives; it must die before that
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
  std::string pool_key;
  Clock::time_point idle_since;
};

// The outcome of one socket operation raced against its deadline.
struct Timed {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool timed_out = false;  // the deadline passed first; the operation was cancelled
  bool cancelled = false;  // the caller cancelled the coroutine
  bool ok() const { return !ec && !timed_out && !cancelled; }
};

// Runs a deferred operation (completing with an error_code, or an error_code and a size) until
// it completes or `deadline` passes, whichever comes first; the other is cancelled and awaited,
// so nothing of it is left running. A cancellation of the awaiting coroutine reaches both.
template <class Op>
boost::asio::awaitable<Timed> run_until(Op op, Clock::time_point deadline) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await asio::experimental::make_parallel_group(std::move(op),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  Timed out;
  const auto& order = std::get<0>(result);
  out.ec = std::get<1>(result);
  if constexpr (std::tuple_size_v<decltype(result)> == 4) out.bytes = std::get<2>(result);
  const boost::system::error_code& timer_ec = std::get<std::tuple_size_v<decltype(result)> - 1>(result);
  auto state = co_await asio::this_coro::cancellation_state;
  out.cancelled = state.cancelled() != asio::cancellation_type::none;
  out.timed_out = !out.cancelled && order[0] == 1 && !timer_ec;
  co_return out;
}

// Idle connections by "host:port", newest last. Thread-safe: downloads on many strands share it.
// The client outlives io_contexts (it sits in a process-wide slot), so the idle connections of
// an io_context are closed when that context shuts down, before its services go.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::size_t max_per_key, Clock::duration max_idle)
      : max_per_key_(max_per_key), max_idle_(max_idle) {}

  // The newest idle connection for `key` that lives in `context` (its reactor is the one that
  // runs) and is still usable, or null.
  std::unique_ptr<Connection> take(const std::string& key, const boost::asio::execution_context* context);
  // Keeps a connection whose last response was read completely.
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
