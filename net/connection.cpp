#include "net/connection.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <openssl/ssl.h>

namespace net {
namespace {

// Tells the pools holding connections of an execution context that it is shutting down.
class PoolShutdown : public boost::asio::detail::execution_context_service_base<PoolShutdown> {
 public:
  explicit PoolShutdown(boost::asio::execution_context& context)
      : execution_context_service_base<PoolShutdown>(context) {}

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

// An idle connection is usable when nothing is waiting on it: a close from the server, a TLS
// alert or stray bytes all mean the next response could not be told apart from them.
bool quiet(Connection& connection) {
  if (connection.buffer.size() != 0) return false;
  if (SSL_pending(connection.stream.native_handle()) > 0) return false;
  auto& socket = connection.stream.next_layer();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  socket.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, ec);
  bool would_block = ec == boost::asio::error::would_block;
  socket.non_blocking(false, ec);
  return would_block && !ec;
}

}  // namespace

Connection::Connection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& tls)
    : context(&boost::asio::query(executor, boost::asio::execution::context)), stream(executor, tls) {}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key,
                                                 const boost::asio::execution_context* context) {
  std::vector<std::unique_ptr<Connection>> expired;  // closed outside the lock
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
        expired.push_back(std::move(candidate));
      } else if (!found && candidate->context == context) {
        found = std::move(candidate);
      }
    }
    std::erase(list, nullptr);
    if (list.empty()) idle_.erase(it);
  }
  if (found && !quiet(*found)) found.reset();
  return found;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection) {
  if (max_per_key_ == 0) return;
  boost::asio::use_service<PoolShutdown>(*connection->context).watch(shared_from_this());
  std::unique_ptr<Connection> dropped;
  connection->idle_since = Clock::now();
  std::lock_guard lock(mutex_);
  auto& list = idle_[connection->pool_key];
  if (list.size() >= max_per_key_) {
    dropped = std::move(list.front());
    list.erase(list.begin());
  }
  list.push_back(std::move(connection));
}

void ConnectionPool::drop(const boost::asio::execution_context* context) {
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
