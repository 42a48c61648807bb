// Doubles for the part-loop tests: a scripted body source, a page channel that records, and a
// runner that drives one coroutine on a strand with a real blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/body_source.h"
#include "src/fetch/part_transfer.h"

namespace test {

namespace asio = boost::asio;

// One step of a scripted body: run `waiting` (if any) as the wait for it begins, then after
// `delay` run `before` (if any) and yield `kind` with `bytes`.
struct BodyStep {
  std::chrono::milliseconds delay{0};
  net::BodyRead::Kind kind = net::BodyRead::Kind::kFailed;
  std::string bytes;
  std::function<void()> before;
  std::function<void()> waiting;
};

inline BodyStep chunk(std::string bytes, std::chrono::milliseconds delay = {}) {
  return {delay, net::BodyRead::Kind::kChunk, std::move(bytes), {}, {}};
}
inline BodyStep end_of_body(std::chrono::milliseconds delay = {}) {
  return {delay, net::BodyRead::Kind::kEnd, {}, {}, {}};
}
inline BodyStep failure(std::chrono::milliseconds delay = {}) {
  return {delay, net::BodyRead::Kind::kFailed, {}, {}, {}};
}

class ScriptedBody final : public net::BodySource {
 public:
  explicit ScriptedBody(std::vector<BodyStep> steps, bool* dropped = nullptr)
      : steps_(std::move(steps)), dropped_(dropped) {}
  ~ScriptedBody() override {
    if (dropped_) *dropped_ = true;
  }

  asio::awaitable<net::BodyRead> next() override {
    ++calls;
    if (failed_ || next_ >= steps_.size()) co_return net::BodyRead{net::BodyRead::Kind::kFailed, {}};
    BodyStep& step = steps_[next_];
    if (step.waiting) step.waiting();
    if (step.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {  // abandoned: later calls fail, as the interface promises
        ++abandoned;
        failed_ = true;
        co_return net::BodyRead{net::BodyRead::Kind::kFailed, {}};
      }
    }
    ++next_;
    if (step.before) step.before();
    co_return net::BodyRead{step.kind, step.bytes};  // the steps stay put: the view stays valid
  }

  int calls = 0;
  int abandoned = 0;  // waits cut short by the caller

 private:
  std::vector<BodyStep> steps_;
  std::size_t next_ = 0;
  bool failed_ = false;
  bool* dropped_;
};

// Records every message; refuses all of them when `accept` is false.
struct RecordingChannel {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::chrono::steady_clock::time_point> times;
  bool accept = true;

  fetch::ProgressChannel channel() {
    return [this](std::string text) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(text));
      times.push_back(std::chrono::steady_clock::now());
      return accept;
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

inline std::string received(std::uint64_t n) {
  return "{\"received\":" + std::to_string(n) + "}";
}

// Drives coroutines on a strand of a private io_context, with a blocking pool of two threads.
class Runner {
 public:
  Runner() : strand_(asio::make_strand(io_)) {}
  ~Runner() { pool_.join(); }

  asio::any_io_executor blocking() { return pool_.get_executor(); }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<T> result;
    asio::co_spawn(strand_, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(value));
    });
    io_.restart();
    io_.run_for(limit);
    if (!result) throw std::runtime_error("the task did not finish in time");
    return std::move(*result);
  }

 private:
  asio::io_context io_;
  asio::thread_pool pool_{2};
  asio::strand<asio::io_context::executor_type> strand_;
};

}  // namespace test
