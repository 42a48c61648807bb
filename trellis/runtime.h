// The asynchronous runtime: worker threads for the asynchronous commands, each running an
// io_context of its own, and a thread pool as the blocking pool for file work. A task is placed on
// one worker when it starts and stays there: every socket, timer and coroutine it makes runs on
// that worker's thread, so a download's chunk goes from the socket into its part buffer without
// waking another thread (a strand on one shared io_context would hand every completion to
// whichever worker is idle). The process-wide instance is started on first use of runtime() and
// never stopped (tasks still running when the process ends are not awaited). A Runtime may also
// be constructed on its own (tests); its destructor stops it.
//
// Threads: every member may be called from any thread. Results go back to the main thread through
// App::post_to_main, never through the runtime.
#pragma once

#include "base/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace trellis {

struct RuntimeSettings {
  unsigned workers = 0;           // 0: the hardware threads this process may use, at least 2
  unsigned blocking_threads = 0;  // 0: the hardware threads this process may use, at least 4
};

namespace detail {

template <class F>
using blocking_value_t = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>,
                                            std::monostate, std::invoke_result_t<F&>>;

// Completes an awaiting coroutine exactly once: with the job's value, or with nothing when the job
// is dropped without running (its pool stopped) or throws.
template <class R, class Handler>
class BlockingCompletion {
 public:
  explicit BlockingCompletion(Handler handler) : handler_(std::move(handler)) {}
  BlockingCompletion(const BlockingCompletion&) = delete;
  BlockingCompletion& operator=(const BlockingCompletion&) = delete;
  ~BlockingCompletion() {
    if (handler_) complete(std::nullopt);
  }

  void complete(std::optional<R> value) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable {
      std::move(h)(std::move(v));
    });
  }

 private:
  std::optional<Handler> handler_;
};

// Ends the process when a spawned task lets an exception escape: that is a broken invariant.
void task_failed(std::exception_ptr error);

}  // namespace detail

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  explicit Runtime(RuntimeSettings settings = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the worker with the fewest running tasks (of equals, the first). Whatever
  // runs on it runs on that worker's thread only, one handler at a time.
  Executor executor();
  boost::asio::thread_pool& blocking_pool() { return pool_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Starts a task that nobody awaits on the least busy worker, where it stays. Spawn a coroutine
  // function with parameters, not a capturing lambda coroutine: the lambda's captures live in its
  // closure, which is gone once the spawning expression ends. An exception that escapes the task
  // ends the process.
  void spawn(boost::asio::awaitable<void> task);

  // Runs fn on the blocking pool and resumes the caller on its own executor with fn's value
  // (std::monostate for void), or with nothing when the job was lost: the pool stopped before it
  // ran, or fn threw.
  template <class F>
  boost::asio::awaitable<std::optional<detail::blocking_value_t<F>>> run_blocking(F fn) {
    using R = detail::blocking_value_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::optional<R>)>(
        [this](auto handler, F job) {
          using H = decltype(handler);
          auto done = std::make_shared<detail::BlockingCompletion<R, H>>(std::move(handler));
          boost::asio::post(pool_, [done, job = std::move(job)]() mutable {
            std::optional<R> value;
            try {
              if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                job();
                value.emplace();
              } else {
                value.emplace(job());
              }
            } catch (...) {
              value.reset();
            }
            done->complete(std::move(value));
          });
        },
        boost::asio::use_awaitable, std::move(fn));
  }

 private:
  struct Worker;
  Worker& least_busy();

  std::vector<std::unique_ptr<Worker>> workers_;
  boost::asio::thread_pool pool_;
};

// The process-wide runtime, started on first use.
Runtime& runtime();

inline void spawn(boost::asio::awaitable<void> task) { runtime().spawn(std::move(task)); }

template <class F>
boost::asio::awaitable<std::optional<detail::blocking_value_t<F>>> run_blocking(F fn) {
  return runtime().run_blocking(std::move(fn));
}

}  // namespace trellis
