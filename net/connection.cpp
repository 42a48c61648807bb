#include "net/connection.h"

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completes `out` for an operation that has ended with `ec`: the deadline and a cancellation of
// the caller come before the operation's own error.
asio::awaitable<void> settle(Connection& c, Timed& out, error_code ec) {
  out.timed_out = c.deadline->stop();
  auto state = co_await asio::this_coro::cancellation_state;
  out.cancelled = state.cancelled() != asio::cancellation_type::none;
  if (!out.timed_out && !out.cancelled) out.ec = ec;
}

asio::awaitable<Timed> wait_ready(Connection& c, tcp::socket::wait_type what, Clock::time_point deadline) {
  c.deadline->start(deadline);
  auto [ec] = co_await c.socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
  Timed out;
  co_await settle(c, out, ec);
  co_return out;
}

// The error behind a failed TLS call that wants nothing more of the socket.
error_code tls_error(int code) {
  const unsigned long queued = ERR_peek_last_error();
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  if (code == SSL_ERROR_SYSCALL) {
    if (queued == 0 && errno == 0) return asio::ssl::error::stream_truncated;
    if (errno != 0) return error_code(errno, asio::error::get_system_category());
  }
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::error::connection_aborted;
}

// What a TLS call that did not complete wants: to wait for the socket (true, with `what` set),
// or nothing more (false).
bool wants_socket(int code, tcp::socket::wait_type* what) {
  if (code == SSL_ERROR_WANT_READ) {
    *what = tcp::socket::wait_read;
    return true;
  }
  if (code == SSL_ERROR_WANT_WRITE) {
    *what = tcp::socket::wait_write;
    return true;
  }
  return false;
}

// The deadline of `c` on `executor`: its expiry cancels what the socket waits for.
std::shared_ptr<Deadline> deadline_on(Connection& c, const asio::any_io_executor& executor) {
  return Deadline::make(executor, [&c] {
    boost::system::error_code ignored;
    c.socket.cancel(ignored);
  });
}

}  // namespace

Connection::Connection(const asio::any_io_executor& executor, ssl_ctx_st* tls)
    : context(&asio::query(executor, asio::execution::context)),
      executor(executor),
      socket(executor),
      deadline(deadline_on(*this, executor)) {
  (void)tls;  // the session is made once the socket is connected
}

Connection::~Connection() {
  deadline->detach();
  if (ssl != nullptr) SSL_free(ssl);  // the socket closes the descriptor itself
}

void Connection::move_to(const asio::any_io_executor& to) {
  if (to == executor) return;
  executor = to;
  // The socket keeps the executor it was made with: it only counts work there, while every
  // completion runs on the awaiting coroutine's executor.
  deadline = deadline_on(*this, to);
}

asio::awaitable<Timed> tcp_connect(Connection& c, const tcp::endpoint& to, Clock::time_point deadline) {
  error_code ignored;
  if (c.socket.is_open()) c.socket.close(ignored);
  c.deadline->start(deadline);
  auto [ec] = co_await c.socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  Timed out;
  co_await settle(c, out, ec);
  if (out.ok()) c.socket.non_blocking(true, out.ec);  // TLS reads and writes the socket itself
  co_return out;
}

asio::awaitable<Timed> tcp_write(Connection& c, std::string_view bytes, Clock::time_point deadline) {
  c.deadline->start(deadline);
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  Timed out;
  out.bytes = n;
  co_await settle(c, out, ec);
  co_return out;
}

asio::awaitable<Timed> tcp_read(Connection& c, std::size_t max, Clock::time_point deadline) {
  c.deadline->start(deadline);
  auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(max), asio::as_tuple(asio::use_awaitable));
  c.buffer.commit(n);
  Timed out;
  out.bytes = n;
  co_await settle(c, out, ec);
  co_return out;
}

asio::awaitable<Timed> tls_handshake(Connection& c, Clock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(c.ssl);
    if (rc == 1) co_return Timed{};
    const int code = SSL_get_error(c.ssl, rc);
    tcp::socket::wait_type what;
    if (!wants_socket(code, &what)) co_return Timed{tls_error(code)};
    auto waited = co_await wait_ready(c, what, deadline);
    if (!waited.ok()) co_return waited;
  }
}

asio::awaitable<Timed> tls_write(Connection& c, std::string_view bytes, Clock::time_point deadline) {
  Timed out;
  while (out.bytes < bytes.size()) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    // A write that must wait is retried with the same bytes, as TLS requires.
    const int rc = SSL_write_ex(c.ssl, bytes.data() + out.bytes, bytes.size() - out.bytes, &n);
    if (rc == 1) {
      out.bytes += n;
      continue;
    }
    const int code = SSL_get_error(c.ssl, rc);
    tcp::socket::wait_type what;
    if (!wants_socket(code, &what)) {
      out.ec = tls_error(code);
      co_return out;
    }
    auto waited = co_await wait_ready(c, what, deadline);
    if (!waited.ok()) co_return waited;
  }
  co_return out;
}

asio::awaitable<Timed> tls_read_into(Connection& c, std::span<char> into, Clock::time_point deadline) {
  Timed out;
  if (c.tls_ended) {
    out.ec = c.tls_ended;
    co_return out;
  }
  // SSL_get_error reads the thread's error queue, which other code may have left dirty while we
  // waited; between our own calls nothing adds to it, so clearing it per record is not needed.
  ERR_clear_error();
  while (out.bytes < into.size()) {
    errno = 0;
    std::size_t n = 0;
    const int rc = SSL_read_ex(c.ssl, into.data() + out.bytes, into.size() - out.bytes, &n);
    if (rc == 1) {
      out.bytes += n;
      continue;
    }
    const int code = SSL_get_error(c.ssl, rc);
    tcp::socket::wait_type what;
    const bool wait = wants_socket(code, &what);
    // What has arrived is handed out first; an end or an error shows at the next read.
    if (!wait) {
      c.tls_ended = tls_error(code);
      if (out.bytes == 0) out.ec = c.tls_ended;
      break;
    }
    if (out.bytes > 0) break;
    auto waited = co_await wait_ready(c, what, deadline);
    if (!waited.ok()) co_return waited;
    ERR_clear_error();
  }
  co_return out;
}

asio::awaitable<Timed> tls_read(Connection& c, std::size_t max, Clock::time_point deadline) {
  auto space = c.buffer.prepare(max);
  auto got = co_await tls_read_into(c, {static_cast<char*>(space.data()), space.size()}, deadline);
  c.buffer.commit(got.bytes);
  co_return got;
}

bool quiet(Connection& c) {
  if (c.buffer.size() != 0) return false;
  if (c.ssl == nullptr || SSL_has_pending(c.ssl) == 1) return false;
  error_code ec;
  char byte;
  c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block;
}

namespace {

// Tells the pools holding connections of an execution context that it is shutting down.
class PoolShutdown : public asio::detail::execution_context_service_base<PoolShutdown> {
 public:
  explicit PoolShutdown(asio::execution_context& context) : execution_context_service_base<PoolShutdown>(context) {}

  void watch(const std::shared_ptr<ConnectionPool>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : pools_) {
      if (weak.lock() == pool) return;
    }
    pools_.push_back(pool);
  }

  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->drop(&context());
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

// Closes a connection the pool lets go on its own executor, where its deadline's handlers run
// (the caller may be another worker). Called under the pool's lock: while the connection is in
// the pool its io_context has not passed the pool's shutdown (drop), so the context and its
// scheduler are still there to post to. A handler the context never runs is destroyed, and the
// connection with it, when the context shuts down; the socket and the timer allow that.
void retire(std::unique_ptr<Connection> connection) {
  const asio::any_io_executor executor = connection->executor;
  asio::post(executor, [connection = std::move(connection)] {});
}

}  // namespace

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key,
                                                 const asio::any_io_executor& executor) {
  const asio::execution_context* context = &asio::query(executor, asio::execution::context);
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    auto now = Clock::now();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      auto& candidate = *it;
      if (now - candidate->idle_since >= max_idle_) {
        retire(std::move(candidate));
      } else if (!found && candidate->context == context) {
        found = std::move(candidate);
      }
    }
    std::erase(list, nullptr);
    if (list.empty()) idle_.erase(it);
  }
  if (!found) return nullptr;
  found->move_to(executor);
  if (!quiet(*found)) found.reset();
  return found;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection) {
  if (max_per_key_ == 0) return;
  asio::use_service<PoolShutdown>(*connection->context).watch(shared_from_this());
  connection->idle_since = Clock::now();
  std::lock_guard lock(mutex_);
  auto& list = idle_[connection->pool_key];
  if (list.size() >= max_per_key_) {
    retire(std::move(list.front()));
    list.erase(list.begin());
  }
  list.push_back(std::move(connection));
}

void ConnectionPool::drop(const asio::execution_context* context) {
  std::vector<std::unique_ptr<Connection>> closing;  // closed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    for (auto& connection : list) {
      if (connection->context == context) closing.push_back(std::move(connection));
    }
    std::erase(list, nullptr);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

}  // namespace net
