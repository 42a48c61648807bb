#include "tests/gtk/app/support.h"

#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

ForeignServer::ForeignServer(fs::path root, std::function<void(std::string)> on_report)
    : root_(std::move(root)), on_report_(std::move(on_report)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ForeignServer::~ForeignServer() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void ForeignServer::serve() {
  for (;;) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[8192];
    std::size_t head_end = std::string::npos, want = 0;
    while (head_end == std::string::npos || in.size() < head_end + 4 + want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::size_t at = in.find("Content-Length:");
        if (at == std::string::npos) at = in.find("content-length:");
        if (at != std::string::npos && at < head_end) want = std::stoul(in.substr(at + 15));
      }
    }
    std::istringstream line(in.substr(0, in.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    std::string status = "200 OK", type = "text/plain", body;
    if (method == "POST" && target == "/report") {
      on_report_(head_end == std::string::npos ? "" : in.substr(head_end + 4));
      body = "ok";
    } else if (method == "GET" && target.find("..") == std::string::npos) {
      std::ifstream f(root_ / fs::path(target).relative_path(), std::ios::binary);
      if (f) {
        body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        type = target.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
      } else {
        status = "404 Not Found";
      }
    } else {
      status = "404 Not Found";
    }
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, out.data(), out.size());
    ::close(c);
  }
}

}  // namespace gtk_test
