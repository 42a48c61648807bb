#include "src/lib/context_thread.h"

#include <pthread.h>

#include <system_error>

namespace lib {

namespace {

std::string system_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

struct Start {
  const char* name;
  std::function<void()>* body;
};

// Named by the thread itself before its body runs, so that the body always runs under its name.
void* thread_start(void* arg) {
  const Start& start = *static_cast<const Start*>(arg);
  (void)pthread_setname_np(pthread_self(), start.name);
  (*start.body)();
  return nullptr;
}

}  // namespace

base::Result<void, std::string> run_on_thread(std::size_t stack_size, const char* name,
                                              std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return base::unexpected(system_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  Start start{name, &body};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_start, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::unexpected(system_error_text(rc));
  // A failure on the thread ends the whole process there, so the join always sees it finish.
  if (int joined = pthread_join(thread, nullptr); joined != 0) {
    base::fail_fast("context thread: join failed");
  }
  return {};
}

}  // namespace lib
