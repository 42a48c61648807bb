// Another program for the cross-process suites: started with posix_spawn in a chosen working
// directory, its standard output collected, killed when the handle goes out of scope.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace plugins_test {

class ChildProcess {
 public:
  // argv[0] is the program; cwd empty: this process's working directory.
  explicit ChildProcess(std::vector<std::string> argv, std::string cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads output until it holds `text` or the time is up.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the end: the exit code, or nothing when it was killed or is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_hard();  // SIGKILL, as a crash
  const std::string& output() const { return out_; }

 private:
  void read_some(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string out_;
};

}  // namespace plugins_test
