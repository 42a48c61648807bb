// Other programs for the integration suites. While this process waits for one, the default
// GLib main context keeps running, so that this process can answer it (an X selection owner
// must serve the clipboard while another client reads it).
#pragma once

#include <glib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace services_test {

// The bound on a wait that should succeed: far above any normal run, so that a busy machine
// makes a case slower and never fails it, while a program that hangs still fails the case with
// its output instead of running into the suite's time-out.
inline constexpr std::chrono::milliseconds kLongWait = std::chrono::seconds(60);

// A program running beside the test; killed when it goes out of scope. Its end and its output
// are watched on the default main context, which any waiting thread may be running: a wait runs
// the context itself when it can take it, and otherwise sleeps until the thread that has it
// reports an event or lets it go.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool started() const { return state_ != nullptr; }
  // Runs the main context until the output holds `text` (true), the output ends or the time is
  // up.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = kLongWait);
  // Runs the main context until the program ends; its exit status, or -1 (killed on time-out).
  int wait(std::chrono::milliseconds limit = kLongWait);
  std::string output() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  GPid pid_{};
  GSource* output_watch_ = nullptr;
};

struct Run {
  int status = -1;  // exit status; -1 when it could not start, was killed or timed out
  std::string out;
};

Run run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                std::chrono::milliseconds limit = kLongWait);

// A unique name for this test process, for entries shared with other processes.
std::string unique_name(const std::string& prefix);

}  // namespace services_test
