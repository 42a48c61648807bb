#include "net/connection.h"

#include <openssl/ssl.h>

namespace net {
namespace {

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

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key) {
  std::vector<std::unique_ptr<Connection>> expired;  // closed outside the lock
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    auto now = Clock::now();
    while (!list.empty()) {
      auto candidate = std::move(list.back());
      list.pop_back();
      if (now - candidate->idle_since < max_idle_) {
        found = std::move(candidate);
        break;
      }
      expired.push_back(std::move(candidate));
    }
    // Everything older than the one taken is older still.
    for (auto& old : list) {
      if (now - old->idle_since >= max_idle_) expired.push_back(std::move(old));
    }
    std::erase(list, nullptr);
    if (list.empty()) idle_.erase(it);
  }
  if (found && !quiet(*found)) found.reset();
  return found;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection) {
  if (max_per_key_ == 0) return;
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

}  // namespace net
