/*
 * Starts and ends the processes a GTK end-to-end test needs, and reads what the app leaves behind.
 * Child forks each program into a process group that the program leads, so its destructor can kill
 * everything the program spawned with one signal to the negated group id, and group_alive can find
 * any surviving member in /proc. PrivateDisplay starts Xvfb first and reads the display number
 * Xvfb writes to fd 3. It then starts openbox and trayer on that display when asked, waiting each
 * time until the X selection that program claims has an owner. The other helpers build the app's
 * environment, run shell commands, and parse the one-object-per-line JSON reports.
 */
#include "tests/gtk/session.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Read by inherited to copy this process's environment entry by entry.
extern char** environ;

namespace gtk_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forks; the child joins a fresh group, moves `keep_fd` to fd 3, points stdin at /dev/null and
// execs with exactly `env`. Only a failed fork is reported here: a failed exec shows up later as
// exit status 127 from wait.
base::Result<std::unique_ptr<Child>, std::string> Child::start(const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& env,
                                                               int keep_fd) {
  // The pointer arrays borrow the strings' buffers, so `argv` and `env` must outlive the exec;
  // building them before the fork means the child allocates nothing.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return base::unexpected(std::string("fork failed"));
  // In the child, setpgid(0, 0) makes a group whose id is the child's pid, which the destructor
  // and group_alive rely on.
  if (pid == 0) {
    ::setpgid(0, 0);
    // A descriptor already at 3 only needs its close-on-exec flag cleared, because dup2 onto the
    // same descriptor changes nothing.
    if (keep_fd == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (keep_fd >= 0) {
      ::dup2(keep_fd, 3);  // the copy is not closed on exec
    }
    // Stdin reads end of file at once, so no child waits on the terminal; stdout and stderr stay
    // shared with the test.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // both sides, so the group exists before either goes on
  return std::unique_ptr<Child>(new Child(pid));
}

// The negative pid signals the whole group, grandchildren included; only the leader is reaped
// here, and not again if wait already collected it.
Child::~Child() {
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::waitpid(pid_, nullptr, 0);
}

// Polls with WNOHANG every 20 ms instead of blocking, so the limit holds; once reaped, later calls
// return nothing at once. A child killed by SIGKILL (9) gives 128 + 9 = 137, as a shell reports
// it.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // A limit of 0 ms still tries once, which makes wait(0ms) a cheap check of whether the child
    // has ended.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

// Scans every /proc entry for a process whose group id is this child's pid; entries that are not
// processes have no stat file and are skipped. Returns false as soon as one scan finds no member,
// and true if members remain when the limit passes.
bool Child::group_alive(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool alive = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      if (!stat || !std::getline(stat, text)) continue;
      // pid (comm) state ppid pgrp ...: the command may hold blanks, so read after its ')'.
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      char state = 0;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      // Zombie and dead entries have ended and only await reaping by their parent, so they do not
      // count as running.
      if (pgrp == pid_ && state != 'Z' && state != 'X') alive = true;
    }
    if (!alive) return false;
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {

// Copies this process's environment minus the named variables. The match is on "NAME=", so
// replacing DISPLAY drops DISPLAY=:0 but keeps DISPLAYS=x.
std::vector<std::string> inherited(const std::vector<std::string>& replaced) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool keep = true;
    for (const auto& name : replaced) {
      if (entry.substr(0, name.size() + 1) == name + "=") keep = false;
    }
    if (keep) out.emplace_back(entry);
  }
  return out;
}

// Waits until a client owns the selection (the window manager's WM_S0, the tray's
// _NET_SYSTEM_TRAY_S0), or `owner` ended first.
bool wait_for_owner(const std::string& display, const char* selection, Child& owner) {
  Display* d = nullptr;
  // Xvfb named its display once it took connections.
  if (!eventually([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; })) return false;
  Atom atom = XInternAtom(d, selection, False);
  bool owned = false;
  // Stops early once the owner process has exited, since the selection would then never be
  // claimed; the result of eventually is ignored because `owned` tells the two outcomes apart.
  eventually([&] {
    owned = XGetSelectionOwner(d, atom) != None;
    return owned || owner.wait(0ms).has_value();
  });
  XCloseDisplay(d);
  return owned;
}

}  // namespace

// Each child goes into children_ as soon as it starts, so any early return still ends it through
// the display's destructor.
base::Result<std::unique_ptr<PrivateDisplay>, std::string> PrivateDisplay::start(Options options) {
  std::unique_ptr<PrivateDisplay> display(new PrivateDisplay());
  int fds[2];
  // Close-on-exec keeps both pipe ends out of Xvfb; the write end reaches it only as the fd 3 copy
  // made by Child::start.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::unexpected(std::string("pipe failed"));
  // Xvfb picks a free display number and writes it to fd 3.
  auto xvfb = Child::start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                            "tcp", "-noreset"},
                           inherited({}), fds[1]);
  ::close(fds[1]);
  if (!xvfb) {
    ::close(fds[0]);
    return base::unexpected(xvfb.error());
  }
  display->children_.push_back(std::move(*xvfb));
  // The parent closed its write end above, so if Xvfb exits without writing, the read returns 0
  // and `number` stays empty instead of blocking.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // Xvfb is already in children_, so this return also kills it.
  if (number.empty()) return base::unexpected(std::string("Xvfb did not start"));
  display->name_ = ":" + number;

  // Every helper program gets this process's environment with DISPLAY pointing at the new server.
  std::vector<std::string> env = inherited({"DISPLAY"});
  env.push_back("DISPLAY=" + display->name_);
  if (options.window_manager) {
    auto wm = Child::start({"openbox", "--sm-disable"}, env);
    if (!wm) return base::unexpected(wm.error());
    display->children_.push_back(std::move(*wm));
    if (!wait_for_owner(display->name_, "WM_S0", *display->children_.back())) {
      return base::unexpected(std::string("openbox did not start"));
    }
  }
  if (options.tray) {
    // A tray in the top left corner, one icon wide and more.
    auto tray = Child::start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                              "--width", "120", "--heighttype", "pixel", "--height", "24",
                              "--SetDockType", "true", "--expand", "false"},
                             env);
    if (!tray) return base::unexpected(tray.error());
    display->children_.push_back(std::move(*tray));
    if (!wait_for_owner(display->name_, "_NET_SYSTEM_TRAY_S0", *display->children_.back())) {
      return base::unexpected(std::string("trayer did not start"));
    }
  }
  return display;
}

// Pops from the back so the tray and the window manager end before the Xvfb they connect to; the
// vector's own destructor promises no order.
PrivateDisplay::~PrivateDisplay() {
  while (!children_.empty()) children_.pop_back();
}

TempHome::TempHome() {
  // mkdtemp fills in the X's in place and creates the folder with mode 0700; a test without a home
  // cannot run, so failure aborts.
  char pattern[] = "/tmp/trellis-gtk-e2e.XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> app_environment(const PrivateDisplay& display, const TempHome& home,
                                         bool own_runtime_folder) {
  std::vector<std::string> replaced = {"DISPLAY",        "HOME",          "XDG_CONFIG_HOME",
                                       "XDG_DATA_HOME",  "XDG_CACHE_HOME", "NO_AT_BRIDGE"};
  // Without `own_runtime_folder`, XDG_RUNTIME_DIR is inherited unchanged, so the app shares the
  // caller's runtime folder.
  if (own_runtime_folder) replaced.push_back("XDG_RUNTIME_DIR");
  std::vector<std::string> env = inherited(replaced);
  const fs::path& h = home.path();
  env.push_back("DISPLAY=" + display.name());
  env.push_back("HOME=" + h.string());
  env.push_back("XDG_CONFIG_HOME=" + (h / "config").string());
  env.push_back("XDG_DATA_HOME=" + (h / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (h / "cache").string());
  // No accessibility bus for a test window.
  env.push_back("NO_AT_BRIDGE=1");
  if (own_runtime_folder) {
    fs::create_directories(h / "run");
    // owner_all is mode 0700, the mode the XDG base directory rules ask of a runtime folder.
    fs::permissions(h / "run", fs::perms::owner_all);
    env.push_back("XDG_RUNTIME_DIR=" + (h / "run").string());
  }
  return env;
}

// Runs `command` through the shell; a failed popen yields an empty string, the same as a command
// that prints nothing.
std::string output_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Skips lines that are not objects with a string "check" and a boolean "ok". A name seen twice
// keeps its first place in `order` but takes the later line's outcome; a missing detail is stored
// as the text null.
Report read_report(const fs::path& path) {
  Report report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const auto* name = o.if_contains("check");
    const auto* ok = o.if_contains("ok");
    if (!name || !name->is_string() || !ok || !ok->is_bool()) continue;
    std::string n(name->get_string());
    if (!report.has(n)) report.order.push_back(n);
    const auto* detail = o.if_contains("detail");
    report.checks[n] = Check{ok->get_bool(), detail ? boost::json::serialize(*detail) : "null"};
  }
  return report;
}

// ImageMagick's convert prints the colour at (x, y) through the %[pixel:...] format escape, and
// output_of trims the trailing newline.
std::string pixel(const fs::path& picture, int x, int y) {
  std::string command = "convert '" + picture.string() + "' -format '%[pixel:p{" +
                        std::to_string(x) + "," + std::to_string(y) + "}]' info:";
  return output_of(command);
}

// `env` is taken by value, so the extra entries are appended to a copy.
std::unique_ptr<Child> must_start(const std::vector<std::string>& argv, std::vector<std::string> env,
                                  const std::vector<std::string>& extra_env) {
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto child = Child::start(argv, env);
  if (!child) {
    // ADD_FAILURE records the message before abort ends the test process.
    ADD_FAILURE() << child.error();
    std::abort();
  }
  return std::move(*child);
}

std::vector<boost::json::object> report_lines(const std::filesystem::path& path) {
  std::vector<boost::json::object> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

}  // namespace gtk_e2e
