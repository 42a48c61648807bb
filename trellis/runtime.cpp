#include "trellis/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <latch>

namespace trellis {
namespace {

// The hardware threads this process may run on: its affinity mask, not the machine's count, so a
// process confined to two cores does not start eight workers that take turns on them.
unsigned usable_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

unsigned or_default(unsigned wanted, unsigned least) {
  if (wanted) return wanted;
  return std::max(usable_threads(), least);
}

}  // namespace

namespace detail {

void task_failed(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string message = "trellis: a task ended with an exception: ";
    message += e.what();
    base::fail_fast(message.c_str());
  } catch (...) {
    base::fail_fast("trellis: a task ended with an exception");
  }
}

}  // namespace detail

struct Runtime::Worker {
  // One thread runs the context, so handlers on it never run concurrently and a completion posted
  // from the thread itself wakes nobody.
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<Executor> work = boost::asio::make_work_guard(io);
  std::atomic<unsigned> tasks{0};  // spawned and not yet ended
  std::thread thread;
};

Runtime::Runtime(RuntimeSettings settings) : pool_(or_default(settings.blocking_threads, 4)) {
  // Names the blocking threads for profilers and debuggers: each takes one naming job and waits
  // until all have, so that no thread takes two.
  // The latch is shared: a thread may still be leaving it after the last one has arrived.
  const unsigned blocking = or_default(settings.blocking_threads, 4);
  auto named = std::make_shared<std::latch>(blocking);
  for (unsigned i = 0; i < blocking; ++i) {
    boost::asio::post(pool_, [named] {
      pthread_setname_np(pthread_self(), "trellis-pool");
      named->arrive_and_wait();
    });
  }
  named->wait();
  const unsigned n = or_default(settings.workers, 2);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->thread = std::thread([worker] {
      pthread_setname_np(pthread_self(), "trellis-worker");  // for profilers and debuggers
      worker->io.run();
    });
  }
}

Runtime::~Runtime() {
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : workers_) w->thread.join();
  pool_.stop();
  pool_.join();
}

Runtime::Worker& Runtime::least_busy() {
  // Of equally busy workers the first: tasks that follow one another meet what the last one left
  // on its worker (the idle connections of the HTTP/1.1 client live on the io_context that made
  // them).
  Worker* best = workers_.front().get();
  for (const auto& w : workers_) {
    if (w->tasks.load(std::memory_order_relaxed) < best->tasks.load(std::memory_order_relaxed)) best = w.get();
  }
  return *best;
}

Runtime::Executor Runtime::executor() { return least_busy().io.get_executor(); }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  Worker& worker = least_busy();
  worker.tasks.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(worker.io, std::move(task), [&worker](std::exception_ptr error) {
    worker.tasks.fetch_sub(1, std::memory_order_relaxed);
    detail::task_failed(error);
  });
}

Runtime& runtime() {
  // Never destroyed: tasks may still run when the process ends, and nothing waits for them.
  static Runtime* const instance = new Runtime();
  return *instance;
}

}  // namespace trellis
