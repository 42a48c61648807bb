#include "tests/gtk/app/support.h"

#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace gtk_test {

namespace fs = std::filesystem;
namespace json = boost::json;

std::optional<std::string> FolderAssets::get(std::string_view key) const {
  fs::path rel = fs::path(std::string(key)).relative_path();
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::ifstream in(root_ / rel, std::ios::binary);
  if (!in || fs::is_directory(root_ / rel)) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Report::Report(fs::path path) : path_(std::move(path)) {
  std::ofstream(path_, std::ios::trunc).flush();
}

void Report::add(std::string_view check, bool ok, const json::value& detail) {
  json::object line{{"check", check}, {"ok", ok}, {"detail", detail}};
  std::ofstream out(path_, std::ios::app);
  out << json::serialize(line) << '\n';
}

int children_named(std::string_view comm) {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) continue;
    std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z" && text.substr(open + 1, close - open - 1) == comm) ++n;
  }
  return n;
}

void spawn(const std::vector<std::string>& argv, std::function<void(int)> done) {
  std::vector<gchar*> args;
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                     nullptr, &pid, &error)) {
    g_error_free(error);
    done(-1);
    return;
  }
  auto* callback = new std::function<void(int)>(std::move(done));
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid pid, gint status, gpointer data) {
        g_spawn_close_pid(pid);
        (*static_cast<std::function<void(int)>*>(data))(status);
      },
      callback, [](gpointer data) { delete static_cast<std::function<void(int)>*>(data); });
}

Steps::Steps(Report& report, std::vector<Step> steps, std::function<void()> finished)
    : report_(report), steps_(std::move(steps)), finished_(std::move(finished)) {}

void Steps::start() {
  begin(0);
  g_timeout_add(20, &Steps::tick, this);
}

void Steps::begin(std::size_t i) {
  at_ = i;
  if (at_ >= steps_.size()) return;
  deadline_ = g_get_monotonic_time() + steps_[at_].timeout_ms * 1000;
  if (steps_[at_].act) steps_[at_].act();
}

gboolean Steps::tick(gpointer data) {
  auto& self = *static_cast<Steps*>(data);
  if (self.at_ < self.steps_.size()) {
    Step& step = self.steps_[self.at_];
    const bool reached = !step.until || step.until();
    if (!reached && g_get_monotonic_time() < self.deadline_) return G_SOURCE_CONTINUE;
    self.report_.add(step.check, reached != step.must_not_happen, step.detail ? step.detail() : json::value(nullptr));
    // The next step's condition is first looked at on the next tick, after its action.
    self.begin(self.at_ + 1);
    if (self.at_ < self.steps_.size()) return G_SOURCE_CONTINUE;
  }
  self.finished_();
  return G_SOURCE_REMOVE;
}

}  // namespace gtk_test
