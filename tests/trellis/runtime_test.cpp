// The runtime: tasks on the workers, strands, the blocking pool.
#include "trellis/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

asio::awaitable<void> use_blocking_pool(trellis::Runtime* rt, trellis::Runtime::Strand strand,
                                        std::promise<BlockingSeen>* done) {
  BlockingSeen seen;
  const auto caller = std::this_thread::get_id();
  std::thread::id job_thread;
  seen.value = co_await rt->run_blocking([&job_thread] {
    job_thread = std::this_thread::get_id();
    return 41 + 1;
  });
  seen.hopped = job_thread != caller && strand.running_in_this_thread();
  seen.void_done = (co_await rt->run_blocking([] {})).has_value();
  auto thrown = co_await rt->run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  seen.thrown_empty = !thrown.has_value();
  done->set_value(seen);
}

TEST(Runtime, BlockingJobsRunOffTheWorkersAndResumeOnTheCallersStrand) {
  trellis::Runtime rt({2, 2});
  auto strand = rt.make_strand();
  std::promise<BlockingSeen> done;
  rt.spawn(strand, use_blocking_pool(&rt, strand, &done));
  BlockingSeen seen = done.get_future().get();
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.hopped);
  EXPECT_TRUE(seen.void_done);
  EXPECT_TRUE(seen.thrown_empty) << "a job that throws is lost, not an error of the caller";
}

struct StrandCount {
  std::atomic<int> inside{0}, most{0}, finished{0};
  std::promise<void> all;
};

asio::awaitable<void> step_on_strand(trellis::Runtime::Strand strand, StrandCount* c, int tasks) {
  for (int step = 0; step < 50; ++step) {
    int now = ++c->inside;
    int seen = c->most.load();
    while (now > seen && !c->most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --c->inside;
    co_await asio::post(strand, asio::use_awaitable);  // let the others in between steps
  }
  if (++c->finished == tasks) c->all.set_value();
}

TEST(Runtime, AStrandNeverRunsTwoHandlersAtOnce) {
  trellis::Runtime rt({4, 2});
  auto strand = rt.make_strand();
  StrandCount count;
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) rt.spawn(strand, step_on_strand(strand, &count, kTasks));
  count.all.get_future().wait();
  EXPECT_EQ(count.most.load(), 1);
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
