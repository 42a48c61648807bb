// Running file work on the blocking pool from a download's task.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fetch {

namespace detail {

// Resumes the awaiting task exactly once, on its own executor: with the job's value, or with
// nothing when the job is dropped unrun (its pool stopped) or throws.
template <class R, class Handler>
class BlockingDone {
 public:
  explicit BlockingDone(Handler handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}
  BlockingDone(const BlockingDone&) = delete;
  BlockingDone& operator=(const BlockingDone&) = delete;
  ~BlockingDone() {
    if (handler_) complete(std::nullopt);
  }

  void complete(std::optional<R> value) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(work_, [h = std::move(handler), v = std::move(value)]() mutable {
      std::move(h)(std::move(v));
    });
  }

 private:
  // Keeps the task's executor from running out of work while the job runs.
  std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>
      work_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// Runs `job` on `pool` and yields its value, or nothing when the job was lost. The job runs to its
// end even if the caller is abandoned meanwhile, so whatever it refers to must stay alive until
// this completes (an awaiting coroutine's frame does).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> run_blocking(boost::asio::any_io_executor pool, F job) {
  static_assert(!std::is_void_v<R>, "a blocking job yields a value");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::optional<R>)>(
      [](auto handler, boost::asio::any_io_executor pool, F job) {
        using Done = detail::BlockingDone<R, decltype(handler)>;
        auto done = std::make_shared<Done>(std::move(handler));
        boost::asio::post(pool, [done = std::move(done), job = std::move(job)]() mutable {
          std::optional<R> value;
          try {
            value.emplace(job());
          } catch (...) {
            value.reset();
          }
          done->complete(std::move(value));
        });
      },
      boost::asio::use_awaitable, std::move(pool), std::move(job));
}

}  // namespace fetch
