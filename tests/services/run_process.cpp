#include "tests/services/run_process.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace services_test {
namespace {

using Clock = std::chrono::steady_clock;

// One lock and one signal for every Child of the process: a watch fires on whichever thread runs
// the default context, and a waiter that does not hold the context has to hear both of its own
// events and of the context being let go.
std::mutex& all_children() {
  static std::mutex m;
  return m;
}
std::condition_variable& something_happened() {
  static std::condition_variable c;
  return c;
}

}  // namespace

// What the watches learn about one child; shared with them, since a watch may still be running
// on another thread while its Child goes away. Guarded by all_children().
struct Child::State {
  GIOChannel* channel = nullptr;
  std::string out;
  bool exited = false;
  bool output_closed = false;
  int wait_status = 0;

  ~State() {
    if (channel) g_io_channel_unref(channel);
  }
  // Takes what the pipe holds now.
  void drain() {
    gchar buf[4096];
    for (;;) {
      gsize n = 0;
      GIOStatus s = g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr);
      out.append(buf, n);
      if (s == G_IO_STATUS_NORMAL) continue;
      if (s != G_IO_STATUS_AGAIN) output_closed = true;
      return;
    }
  }
};

namespace {

using State = Child::State;

gpointer share(const std::shared_ptr<State>& state) {
  return new std::shared_ptr<State>(state);
}
void unshare(gpointer data) {
  delete static_cast<std::shared_ptr<State>*>(data);
}
State& state_of(gpointer data) {
  return **static_cast<std::shared_ptr<State>*>(data);
}

void on_exit(GPid pid, gint status, gpointer data) {
  {
    std::lock_guard lock(all_children());
    state_of(data).wait_status = status;
    state_of(data).exited = true;
  }
  something_happened().notify_all();
  g_spawn_close_pid(pid);
}

gboolean on_output(GIOChannel*, GIOCondition, gpointer data) {
  bool open = false;
  {
    std::lock_guard lock(all_children());
    state_of(data).drain();
    open = !state_of(data).output_closed;
  }
  something_happened().notify_all();
  return open ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Runs the default context until `done` holds (checked with the lock held) or `end` passes.
template <class Done>
bool run_until(Done done, std::optional<Clock::time_point> end) {
  std::unique_lock lock(all_children());
  for (;;) {
    if (done()) return true;
    const auto now = Clock::now();
    if (end && now >= *end) return false;
    // Holding the lock since `done` was checked: a watch that another thread is dispatching is
    // waiting for it, so that thread still holds the context and this one cannot take it.
    if (g_main_context_acquire(nullptr)) {
      lock.unlock();
      GSource* timer = nullptr;
      if (end) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - now);
        timer = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(
            timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, nullptr);
      }
      g_main_context_iteration(nullptr, TRUE);
      if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
      }
      g_main_context_release(nullptr);
      lock.lock();
      something_happened().notify_all();  // another waiter may take the context now
    } else if (end) {
      something_happened().wait_until(lock, *end);
    } else {
      something_happened().wait(lock);
    }
  }
}

std::optional<Clock::time_point> after(std::chrono::milliseconds limit) {
  return Clock::now() + limit;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<gchar*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<gchar*>(a.c_str()));
  cargv.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const auto& e : env) {
    const auto eq = e.find('=');
    envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  gint out_fd = -1;
  const bool spawned = g_spawn_async_with_pipes(
      nullptr, cargv.data(), envp, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
      nullptr, nullptr, &pid_, nullptr, &out_fd, nullptr, nullptr);
  g_strfreev(envp);
  if (!spawned) return;
  auto state = std::make_shared<State>();
  state->channel = g_io_channel_unix_new(out_fd);
  g_io_channel_set_encoding(state->channel, nullptr, nullptr);
  g_io_channel_set_flags(state->channel, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_channel_set_close_on_unref(state->channel, TRUE);
  output_watch_ = g_io_create_watch(state->channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(output_watch_, G_SOURCE_FUNC(on_output), share(state), unshare);
  g_source_attach(output_watch_, nullptr);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid_, on_exit, share(state), unshare);
  state_ = std::move(state);
}

Child::~Child() {
  if (!state_) return;
  State& s = *state_;
  bool exited = false;
  {
    std::lock_guard lock(all_children());
    exited = s.exited;
  }
  if (!exited) {
    ::kill(pid_, SIGKILL);
    run_until([&] { return s.exited; }, std::nullopt);
  }
  // A thread dispatching the watch right now keeps the state alive through its own reference.
  g_source_destroy(output_watch_);
  g_source_unref(output_watch_);
}

std::string Child::output() const {
  if (!state_) return {};
  std::lock_guard lock(all_children());
  return state_->out;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  if (!state_) return false;
  State& s = *state_;
  auto found = [&] { return s.out.find(text) != std::string::npos; };
  run_until([&] { return found() || s.output_closed; }, after(limit));
  std::lock_guard lock(all_children());
  return found();
}

int Child::wait(std::chrono::milliseconds limit) {
  if (!state_) return -1;
  State& s = *state_;
  const bool ended = run_until([&] { return s.exited; }, after(limit));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    run_until([&] { return s.exited; }, std::nullopt);
  }
  std::lock_guard lock(all_children());
  // All it wrote before it ended is in the pipe now; later writes of its own children are not.
  s.drain();
  return ended && WIFEXITED(s.wait_status) ? WEXITSTATUS(s.wait_status) : -1;
}

Run run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::milliseconds limit) {
  Child child(argv, env);
  Run run;
  run.status = child.wait(limit);
  run.out = child.output();
  return run;
}

std::string unique_name(const std::string& prefix) {
  return prefix + "." + std::to_string(::getpid()) + "." +
         std::to_string(g_get_real_time() % 1000000000);
}

}  // namespace services_test
