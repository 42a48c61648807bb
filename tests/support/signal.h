// A one-time event between a test's threads: a server's script says "the request is here", the
// test says "the first answer was read". set() may come from any thread; a coroutine waits for it
// on its own executor, a plain thread blocks on it. Once set it stays set.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace test_support {

class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void set();
  bool is_set() const;
  // Completes once the signal is set (at once when it is). The waiting coroutine's executor must
  // run one handler at a time (a strand, a one-thread io_context). Cancellable.
  boost::asio::awaitable<void> wait();
  // Blocks the calling thread until the signal is set; false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test_support
