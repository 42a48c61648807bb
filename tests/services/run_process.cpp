#include "tests/services/run_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace services_test {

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
  started_ = g_spawn_async_with_pipes(
      nullptr, cargv.data(), envp, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
      nullptr, nullptr, &pid_, nullptr, &out_fd, nullptr, nullptr);
  g_strfreev(envp);
  if (!started_) return;
  g_child_watch_add(
      pid_,
      [](GPid p, gint status, gpointer data) {
        auto* self = static_cast<Child*>(data);
        self->done_ = true;
        self->wait_status_ = status;
        g_spawn_close_pid(p);
      },
      this);
  channel_ = g_io_channel_unix_new(out_fd);
  g_io_channel_set_encoding(channel_, nullptr, nullptr);
  g_io_channel_set_flags(channel_, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_channel_set_close_on_unref(channel_, TRUE);
}

Child::~Child() {
  if (!started_) return;
  if (!done_) {
    ::kill(pid_, SIGKILL);
    while (!done_) g_main_context_iteration(nullptr, TRUE);
  }
  g_io_channel_unref(channel_);
}

void Child::drain() {
  gchar buf[4096];
  gsize n = 0;
  while (g_io_channel_read_chars(channel_, buf, sizeof buf, &n, nullptr) == G_IO_STATUS_NORMAL &&
         n > 0)
    out_.append(buf, n);
}

bool Child::wait_for_output(const std::string& text, double seconds) {
  if (!started_) return false;
  const gint64 end = g_get_monotonic_time() + gint64(seconds * 1e6);
  for (;;) {
    drain();
    if (out_.find(text) != std::string::npos) return true;
    if (g_get_monotonic_time() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

int Child::wait(double seconds) {
  if (!started_) return -1;
  const gint64 end = g_get_monotonic_time() + gint64(seconds * 1e6);
  while (!done_ && g_get_monotonic_time() < end) {
    drain();
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  if (!done_) {
    ::kill(pid_, SIGKILL);
    while (!done_) g_main_context_iteration(nullptr, TRUE);
    drain();
    return -1;
  }
  drain();
  return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

Run run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                double timeout_seconds) {
  Child child(argv, env);
  Run run;
  run.status = child.wait(timeout_seconds);
  run.out = child.output();
  return run;
}

std::string unique_name(const std::string& prefix) {
  return prefix + "." + std::to_string(::getpid()) + "." +
         std::to_string(g_get_real_time() % 1000000000);
}

}  // namespace services_test
