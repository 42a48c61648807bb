// Runs one coroutine to its end on a strand of an io_context and hands back its result. Work it
// leaves behind (an idle connection's timer) stays queued for the next run.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace test_support {

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) {
        failure = e;
        finished = true;
      });
  io.restart();
  while (!finished && io.run_one() != 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace test_support
