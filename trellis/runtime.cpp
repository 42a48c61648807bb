#include "trellis/runtime.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>

namespace trellis {
namespace {

unsigned or_default(unsigned wanted, unsigned least) {
  if (wanted) return wanted;
  return std::max(std::thread::hardware_concurrency(), least);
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

Runtime::Runtime(RuntimeSettings settings)
    : work_(boost::asio::make_work_guard(io_)), pool_(or_default(settings.blocking_threads, 4)) {
  const unsigned n = or_default(settings.workers, 2);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.stop();
  pool_.join();
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task), &detail::task_failed);
}

void Runtime::spawn(const Strand& strand, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(strand, std::move(task), &detail::task_failed);
}

Runtime& runtime() {
  // Never destroyed: tasks may still run when the process ends, and nothing waits for them.
  static Runtime* const instance = new Runtime();
  return *instance;
}

}  // namespace trellis
