// Another program for the cross-process suites: started with posix_spawn in a chosen working
// directory, its standard output collected, killed when the handle goes out of scope. Every wait
// sleeps until the program writes or ends; its limit is only a bound far above any normal run
// (kLongWait).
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
  // Reads output until it holds `text` (true), the output ends or the time is up.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the end: the exit code, or nothing when it was killed or is still running. The
  // output it wrote is read then; what the programs it started write later is not waited for.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Reads output until every process that holds it (this one and those it started) has closed
  // it; false when the time ran out first.
  bool wait_for_end_of_output(std::chrono::milliseconds limit);
  void kill_hard();  // SIGKILL, as a crash
  const std::string& output() const { return out_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Sleeps until output or the end arrives, or `deadline`; takes what came.
  void step(Clock::time_point deadline);
  void read_available();

  pid_t pid_ = -1;
  int pid_fd_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_;
};

}  // namespace plugins_test
