// The runtime: tasks on the workers, each staying on one, and the blocking pool.
#include "trellis/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(Runtime, HasAtLeastTwoWorkers) {
  trellis::Runtime rt;
  EXPECT_GE(rt.worker_count(), 2u);
  trellis::Runtime three({3, 1});
  EXPECT_EQ(three.worker_count(), 3u);
}

// Coroutines take what they use as parameters: a lambda coroutine's captures live in its closure,
// which is gone once the spawning expression ends.
struct BlockingSeen {
  std::optional<int> value;
  bool hopped = false;
  bool void_done = false;
  bool thrown_empty = false;
};

asio::awaitable<void> use_blocking_pool(trellis::Runtime* rt, std::promise<BlockingSeen>* done) {
  BlockingSeen seen;
  const auto caller = std::this_thread::get_id();
  std::thread::id job_thread;
  seen.value = co_await rt->run_blocking([&job_thread] {
    job_thread = std::this_thread::get_id();
    return 41 + 1;
  });
  seen.hopped = job_thread != caller && std::this_thread::get_id() == caller;
  seen.void_done = (co_await rt->run_blocking([] {})).has_value();
  auto thrown = co_await rt->run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  seen.thrown_empty = !thrown.has_value();
  done->set_value(seen);
}

TEST(Runtime, BlockingJobsRunOffTheWorkersAndResumeOnTheCallersThread) {
  trellis::Runtime rt({2, 2});
  std::promise<BlockingSeen> done;
  rt.spawn(use_blocking_pool(&rt, &done));
  BlockingSeen seen = done.get_future().get();
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.hopped);
  EXPECT_TRUE(seen.void_done);
  EXPECT_TRUE(seen.thrown_empty) << "a job that throws is lost, not an error of the caller";
}

struct Placement {
  std::mutex mutex;
  std::set<std::thread::id> started_on;  // one per task
  bool moved = false;                    // a task resumed on another thread than it started on
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::promise<void> all;
};

// Keeps running for a while, and at least until every task has started (so that all of them run
// at the same time however late the last is spawned), resuming through its own executor and a
// timer of its own, and notes every thread it finds itself on.
asio::awaitable<void> wander(Placement* p, int tasks) {
  const auto home = std::this_thread::get_id();
  {
    std::lock_guard lock(p->mutex);
    p->started_on.insert(home);
  }
  ++p->started;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (int step = 0; step < 40 || p->started < tasks; ++step) {
    co_await asio::post(ex, asio::use_awaitable);
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    if (std::this_thread::get_id() != home) {
      std::lock_guard lock(p->mutex);
      p->moved = true;
    }
  }
  if (++p->finished == tasks) p->all.set_value();
}

TEST(Runtime, EachTaskStaysOnOneWorkerAndTasksSpreadOverTheWorkers) {
  constexpr int kWorkers = 3;
  trellis::Runtime rt({kWorkers, 1});
  Placement placement;
  for (int i = 0; i < kWorkers; ++i) rt.spawn(wander(&placement, kWorkers));
  placement.all.get_future().wait();
  EXPECT_FALSE(placement.moved) << "a task's completions must come back to its own thread";
  EXPECT_EQ(placement.started_on.size(), static_cast<std::size_t>(kWorkers))
      << "tasks running at the same time go to the least busy workers";
}

asio::awaitable<void> seven(std::promise<int>* got) {
  auto v = co_await trellis::run_blocking([] { return 7; });
  got->set_value(v.value_or(-1));
}

TEST(Runtime, ProcessWideInstanceIsShared) {
  EXPECT_EQ(&trellis::runtime(), &trellis::runtime());
  std::promise<int> got;
  trellis::spawn(seven(&got));
  EXPECT_EQ(got.get_future().get(), 7);
}

}  // namespace
