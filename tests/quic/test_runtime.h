// The application's runtime shape for tests: an io_context on worker threads and a thread pool
// as the blocking pool; coroutines run on a strand of their own, like a download's task.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "src/quic/quic.h"

namespace quic_test {

class TestRuntime {
 public:
  explicit TestRuntime(int workers = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    // Let closes that sessions posted on their way out run (the context runs out of work once
    // they have), then stop whatever is left; the bound is far beyond any run.
    guard_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  quic::QuicRuntime runtime(quic::Resolver resolver = quic::system_resolve) {
    return quic::QuicRuntime(blocking_.get_executor(), std::move(resolver));
  }
  boost::asio::io_context& io() { return io_; }

  // Runs `task` on a fresh strand and waits for it; absent when it took longer than `limit`.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                                        boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_{2};
  std::vector<std::thread> threads_;
};

// Maps every host to 127.0.0.1:port, the way the product's resolver would map the maker's
// domain to its server.
inline quic::Resolver loopback_resolver(std::uint16_t port) {
  return [port](const std::string&, std::uint16_t) {
    return std::optional<std::vector<boost::asio::ip::udp::endpoint>>(
        {boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port)});
  };
}

}  // namespace quic_test
