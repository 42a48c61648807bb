// Pieces of the GTK host's test app: its page files, the report it writes, the steps that drive
// a window and wait for the window system, and programs it runs. Main thread, unless a member
// says otherwise.
#pragma once

#include "trellis/config.h"

#include <boost/json/value.hpp>

#include <glib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// Steps run one after another: each acts, then waits (polling the window system's answers)
// until its condition holds or its time is up; either way the report gets the outcome.
struct Step {
  std::string check;
  std::function<void()> act;
  std::function<bool()> until;
  std::function<boost::json::value()> detail;  // what was seen, for the report
  int timeout_ms = 4000;
  bool must_not_happen = false;  // passes when the condition never holds in the time
};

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

}  // namespace gtk_test
