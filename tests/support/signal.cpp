#include "tests/support/signal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace test_support {

namespace asio = boost::asio;

// A waiting coroutine parks on a timer that never expires; set() cancels it on the timer's own
// executor, since a timer may not be touched from two threads at once. The timer is shared so
// that a cancel posted just as its waiter gave up finds it still there.
struct Signal::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool set = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

Signal::~Signal() = default;

void Signal::set() {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->set = true;
    waiters.swap(state_->waiters);
  }
  state_->changed.notify_all();
  for (auto& timer : waiters) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

bool Signal::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

asio::awaitable<void> Signal::wait() {
  auto state = state_;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state->mutex);
    if (state->set) co_return;
    state->waiters.push_back(timer);
  }
  // Leaves the list however the wait ends, a cancellation of the caller included.
  struct Leave {
    std::shared_ptr<State> state;
    std::shared_ptr<asio::steady_timer> timer;
    ~Leave() {
      std::lock_guard lock(state->mutex);
      std::erase(state->waiters, timer);
    }
  } leave{state, timer};
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

bool Signal::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->set; });
}

}  // namespace test_support
