// Cross-thread wake-ups for coroutines that wait on state owned by another strand or thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quic::detail {

// An auto-reset event with at most one waiter. notify() may come from any thread; the waiter's
// completion runs on the waiter's own executor. A wait honours per-operation cancellation of any
// kind and then completes with operation_aborted. Waiters re-check their condition after every
// wake-up: a wake-up only says that something may have changed.
class Event : public std::enable_shared_from_this<Event> {
 public:
  static std::shared_ptr<Event> create() { return std::shared_ptr<Event>(new Event); }

  void notify() {
    std::unique_lock lock(mutex_);
    if (!waiter_) {
      flag_ = true;
      return;
    }
    complete(lock, {});
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
  }

 private:
  // The stored waiter: the completion handler and its executor, kept tracked as outstanding work
  // so that the waiter's io_context keeps running while it waits on us, the way a pending socket
  // operation would.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct WaiterFor final : Waiter {
    WaiterFor(H h, boost::asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
    void complete(boost::system::error_code ec) override {
      boost::asio::post(work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    H handler;
    boost::asio::any_io_executor work;
  };

  Event() = default;

  template <class H>
  void start(H handler) {
    boost::asio::any_io_executor work = boost::asio::prefer(
        boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
        boost::asio::execution::outstanding_work.tracked);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    const std::uint64_t id = ++wait_id_;
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type_t) {
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
    waiter_ = std::make_unique<WaiterFor<H>>(std::move(handler), std::move(work));
    if (flag_) {
      flag_ = false;
      complete(lock, {});
    }
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (!waiter_ || id != wait_id_) return;  // already completed
    complete(lock, boost::asio::error::operation_aborted);
  }

  // Takes the waiter and posts its completion; the lock is released before posting.
  void complete(std::unique_lock<std::mutex>& lock, boost::system::error_code ec) {
    std::unique_ptr<Waiter> waiter = std::move(waiter_);
    lock.unlock();
    waiter->complete(ec);
  }

  std::mutex mutex_;
  bool flag_ = false;
  std::uint64_t wait_id_ = 0;
  std::unique_ptr<Waiter> waiter_;
};

// Runs `inner` with the thread's throw-on-cancellation turned off, so that a cancelled wait inside
// it yields an error value instead of an exception, and restores the caller's setting after.
// Every public awaitable of this module goes through it, but the body read, which is called per
// chunk and whose one wait already yields a value: failures are values, and an abandoned
// operation still runs its own clean-up.
template <class T>
boost::asio::awaitable<T> nothrow_on_cancel(boost::asio::awaitable<T> inner) {
  namespace this_coro = boost::asio::this_coro;
  const bool saved = co_await this_coro::throw_if_cancelled();
  co_await this_coro::throw_if_cancelled(false);
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(inner));
  } catch (...) {
    error = std::current_exception();
  }
  co_await this_coro::throw_if_cancelled(saved);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// True once the current coroutine's operation has been cancelled.
inline boost::asio::awaitable<bool> is_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Waits on the event; yields the error code (operation_aborted once cancelled) and never throws.
inline boost::asio::awaitable<boost::system::error_code> wait_for(Event& event) {
  try {
    auto [ec] = co_await event.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  } catch (const boost::system::system_error&) {
    // The coroutine was cancelled before the wait could start.
    co_return boost::asio::error::operation_aborted;
  }
}

template <class T>
struct RunOnSlot {
  std::mutex mutex;
  std::optional<T> value;
  std::shared_ptr<Event> event = Event::create();
};

template <class T>
boost::asio::awaitable<std::optional<T>> wait_run_on(std::shared_ptr<RunOnSlot<T>> slot) {
  if (co_await wait_for(*slot->event)) co_return std::nullopt;
  std::lock_guard lock(slot->mutex);
  co_return std::move(slot->value);
}

// Runs `job` on `executor` and waits for its value, from any other executor. Yields nothing when
// the wait is cancelled (the value, when it comes, is dropped wherever the job ran) or when the
// job was discarded without running. The job is posted at the call.
//
// Call it in a statement of its own and co_await the result afterwards: g++ 12 miscompiles a
// lambda (or any aggregate) created inside a co_await operand, copying it bitwise into the
// coroutine frame and destroying it twice.
template <class T, class Executor, class Job>
boost::asio::awaitable<std::optional<T>> run_on(const Executor& executor, Job job) {
  // Wakes the waiter when the job has run, and also when the job is destroyed unrun (its
  // executor shut down), so that a lost job counts as a failure instead of a hang.
  struct Guard {
    std::shared_ptr<RunOnSlot<T>> slot;
    explicit Guard(std::shared_ptr<RunOnSlot<T>> s) : slot(std::move(s)) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (slot) slot->event->notify();
    }
  };
  auto slot = std::make_shared<RunOnSlot<T>>();
  boost::asio::post(executor, [guard = Guard(slot), job = std::move(job)]() mutable {
    T value = job();
    std::lock_guard lock(guard.slot->mutex);
    guard.slot->value.emplace(std::move(value));
  });
  return wait_run_on<T>(std::move(slot));
}

}  // namespace quic::detail
