// One timer that bounds a sequence of operations, each by a time limit of its own, without a
// system call per operation: an operation sets the time it must finish by, and the timer, armed
// no later than that, either runs the expiry action (the time has passed) or re-arms itself for
// the time now set. Moving the limit later costs nothing; the timer fires at most once per limit.
//
// Threads: used on its executor only, which must run one handler at a time (a worker's
// io_context, a strand); the expiry action runs there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace net {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  // `expire` ends the operation under way (cancels a socket's wait, wakes a waiter).
  static std::shared_ptr<Deadline> make(const boost::asio::any_io_executor& executor, std::function<void()> expire);

  // Bounds the operation about to start.
  void start(Clock::time_point at);
  // Ends the bound of the operation that has just completed; true when it had run out.
  bool stop();
  // No operation follows for a while (a connection goes idle): the timer stops, so that it keeps
  // nothing waiting on its executor.
  void rest();
  // The owner is going: the expiry action is dropped and the timer stops.
  void detach();

 private:
  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> expire)
      : timer_(executor), expire_(std::move(expire)) {}
  void arm(Clock::time_point at);
  void fired();

  static constexpr Clock::time_point kNever = Clock::time_point::max();

  boost::asio::steady_timer timer_;
  std::function<void()> expire_;
  Clock::time_point at_ = kNever;     // the running operation's bound
  Clock::time_point armed_ = kNever;  // when the timer fires
  std::uint64_t generation_ = 0;      // of the timer wait that counts
  bool expired_ = false;
};

}  // namespace net
