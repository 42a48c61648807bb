// What the GTK host's e2e suite runs its test app in: a display of its own (Xvfb, with openbox as
// the window manager and trayer as the tray when asked), child processes in process groups of
// their own, a throw-away home, and the reports the app writes.
#pragma once

#include "base/result.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

namespace gtk_e2e {

// A process in a process group of its own, so that what it starts can be found and ended too.
class Child {
 public:
  // `env` is the whole environment. `keep_fd`, when given, becomes the child's fd 3.
  static base::Result<std::unique_ptr<Child>, std::string> start(
      const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1);
  ~Child();  // ends the whole group
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (exit code, or 128 + signal), or nothing when the time ran out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig) const;
  // Whether any process of the group still runs (zombies aside), waiting up to `limit`.
  bool group_alive(std::chrono::milliseconds limit) const;

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// Starts a child with `env` plus `extra_env`; a child that cannot be started fails the test and
// ends it at once (the rest of the test would wait for it).
std::unique_ptr<Child> must_start(const std::vector<std::string>& argv, std::vector<std::string> env,
                                  const std::vector<std::string>& extra_env = {});

// The JSON objects of a report file, one per line; lines that are not objects (one still being
// written) are left out.
std::vector<boost::json::object> report_lines(const std::filesystem::path& path);

class PrivateDisplay {
 public:
  struct Options {
    bool window_manager = false;
    bool tray = false;
  };
  static base::Result<std::unique_ptr<PrivateDisplay>, std::string> start(Options options);
  ~PrivateDisplay();
  const std::string& name() const { return name_; }  // ":N"

 private:
  PrivateDisplay() = default;
  std::string name_;
  std::vector<std::unique_ptr<Child>> children_;  // ended in reverse order
};

// A fresh folder under /tmp, removed with its contents.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment of the test app: this process's, with the display and the home folders
// replaced. With `own_runtime_folder`, XDG_RUNTIME_DIR too: the home's "run" folder, made private,
// so that the app's single-instance guard meets no other session's.
std::vector<std::string> app_environment(const PrivateDisplay& display, const TempHome& home,
                                         bool own_runtime_folder = false);

// The standard output of a shell command, without its trailing line ends and blanks.
std::string output_of(const std::string& command);

struct Check {
  bool ok = false;
  std::string detail;  // JSON text
};

// The report of one run: check name -> outcome (the last line of a name wins), and the names in
// order.
struct Report {
  std::map<std::string, Check> checks;
  std::vector<std::string> order;
  bool has(const std::string& name) const { return checks.count(name) != 0; }
};
Report read_report(const std::filesystem::path& path);

// How long a wait for what should happen may take before the test says it did not: far above
// any normal wait (a few seconds on a busy machine), so that a slow machine makes a test slower,
// never red, and still under the cases' ctest time-outs, so that the failure says what was
// missing.
inline constexpr std::chrono::seconds far_off{90};

// Polls until `pred` holds (true) or the time is up (false): for what another process or the
// window system does in its own time.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = far_off) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// "srgb(r,g,b)" of one pixel of a picture (ImageMagick).
std::string pixel(const std::filesystem::path& picture, int x, int y);

}  // namespace gtk_e2e
