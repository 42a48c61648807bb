// Pieces of the GTK host's test app: its page files, the report it writes, the steps that drive
// a window and wait for the window system, the pointer and keys it drives, and programs it runs.
// Main thread, unless a member says otherwise.
#pragma once

#include "trellis/config.h"

#include <boost/json/value.hpp>

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gtk_test {

// The files of one folder, by key ("/index.html"). Keys that climb out of it find nothing.
class FolderAssets : public trellis::AssetSource {
 public:
  explicit FolderAssets(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<std::string> get(std::string_view key) const override;
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::filesystem::path root_;
};

// One JSON line per check: {"check": name, "ok": bool, "detail": value}. Written at once, so a
// crash keeps what came before.
class Report {
 public:
  explicit Report(std::filesystem::path path);
  void add(std::string_view check, bool ok, const boost::json::value& detail = nullptr);

 private:
  std::filesystem::path path_;
};

// How many processes this one started that run `comm` (the kernel's 15-byte command name).
int children_named(std::string_view comm);

// Runs a program without waiting; `done` gets its exit status on the main thread.
void spawn(const std::vector<std::string>& argv, std::function<void(int status)> done);

// How long a step may wait for what it waits for: far above any normal wait (well under a
// second, a few seconds on a busy machine), so that a slow machine makes a scenario slower,
// never wrong, and what never comes is still reported.
inline constexpr int far_off_ms = 60000;

// Steps run one after another: each acts, then waits (polling the window system's answers)
// until its condition holds or the far-off bound is reached; either way the report gets the
// outcome.
struct Step {
  std::string check;
  std::function<void()> act;
  std::function<bool()> until;
  std::function<boost::json::value()> detail;  // what was seen, for the report
  // Judged once `until` holds; unset, reaching it passes. What must not happen is judged so:
  // `until` waits for something that comes after it, `right` says it did not come first.
  std::function<bool()> right = {};
};

// One stage of a staged step: it acts once the stage before it was seen through.
struct Stage {
  std::string what;
  std::function<void()> act;
  std::function<bool()> until;
};

// A step made of stages, each driven by what the one before it brought about (a drag: press,
// then move once the drag began, then let go once the target took it). Its detail says which
// stage it reached.
Step staged(std::string check, std::vector<Stage> stages,
            std::function<boost::json::value()> detail = nullptr,
            std::function<bool()> right = nullptr);

class Steps {
 public:
  Steps(Report& report, std::vector<Step> steps, std::function<void()> finished);
  void start();

 private:
  static gboolean tick(gpointer self);
  void begin(std::size_t i);
  Report& report_;
  std::vector<Step> steps_;
  std::function<void()> finished_;
  std::size_t at_ = 0;
  gint64 deadline_ = 0;
};

// A window's rectangle on the screen, from the X server.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The pointer and the keyboard as a user's devices give them, through the X server's test
// extension on a connection of its own; each call returns once the server has taken the input,
// so what the windows get of it comes after. Also what the server says of this process's
// windows.
class Input {
 public:
  static std::unique_ptr<Input> open();  // nothing without a display that has the extension
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  void move(int x, int y) const;
  void press(unsigned button) const;
  void release(unsigned button) const;
  // `count` presses and releases at once: their times are as close as the server makes them, so
  // two are a double click however busy the machine is.
  void click(unsigned button, int count = 1) const;
  void key(const char* keysym) const;  // a press and a release, e.g. "Down"
  // Where the window of `widget` is while it is viewable (it and all above it mapped).
  std::optional<Rect> viewable(GtkWidget* widget) const;
  // Moves the window of `widget` as another client would: the window manager is asked.
  void move_window(GtkWidget* widget, int x, int y) const;

 private:
  explicit Input(void* display) : display_(display) {}
  void* display_;  // Display*
};

// The toplevel of this process with the title, or null.
GtkWidget* toplevel_titled(const std::string& title);
// Whether a menu of this process is on screen (popped up; its grab is taken before it maps).
bool menu_shown();
// The tray icon of this process, a plug embedded in the tray, or null.
GtkWidget* tray_plug();

}  // namespace gtk_test
