// Other programs for the integration suites. While this process waits for one, the default
// GLib main context keeps running, so that this process can answer it (an X selection owner
// must serve the clipboard while another client reads it).
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace services_test {

// A program running beside the test; killed when it goes out of scope.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool started() const { return started_; }
  // Runs the main context until the output holds `text` (true) or the time is up.
  bool wait_for_output(const std::string& text, double seconds);
  // Runs the main context until the program ends; its exit status, or -1 (killed on time-out).
  int wait(double seconds);
  const std::string& output() const { return out_; }

 private:
  void drain();

  bool started_ = false;
  GPid pid_{};
  GIOChannel* channel_ = nullptr;
  bool done_ = false;
  int wait_status_ = 0;
  std::string out_;
};

struct Run {
  int status = -1;  // exit status; -1 when it could not start, was killed or timed out
  std::string out;
};

Run run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                double timeout_seconds = 20);

// A unique name for this test process, for entries shared with other processes.
std::string unique_name(const std::string& prefix);

}  // namespace services_test
