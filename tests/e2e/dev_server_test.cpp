// The development server 127.0.0.1:1420 and the real program: a development build shows the
// server's page as the application's own and answers its calls, while a page of another port
// gets nothing; with no server it shows the web view's load error. A release build never
// contacts that server. Every case holds the port, so they run one at a time.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/gtk/page_server.h"
#include "tests/gtk/session.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using gtk_e2e::Child;
using gtk_e2e::PageServer;
using gtk_e2e::PrivateDisplay;
using gtk_e2e::TempHome;

constexpr std::uint16_t kDevPort = 1420;
const std::string kDevUrl = "http://127.0.0.1:1420/";

// A display of its own and a fresh home for each case.
struct Desktop {
  Desktop() {
    auto d = PrivateDisplay::start({});
    if (!d) {
      ADD_FAILURE() << d.error();
      std::abort();
    }
    display = std::move(*d);
    env = gtk_e2e::app_environment(*display, home, /*own_runtime_folder=*/true);
  }
  std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra_env = {}) const {
    return gtk_e2e::must_start(argv, env, extra_env);
  }
  TempHome home;
  std::unique_ptr<PrivateDisplay> display;
  std::vector<std::string> env;
};

#if PELM_DEVELOPMENT_BUILD

// The checks the pages posted, from any server's thread.
class Reports {
 public:
  std::function<void(std::string)> collector() {
    return [this](std::string body) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(std::move(body));
      changed_.notify_all();
    };
  }
  // Waits for `count` reports and gives each check's outcome and detail by name.
  std::map<std::string, std::pair<bool, std::string>> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return bodies_.size() >= count; });
    std::map<std::string, std::pair<bool, std::string>> out;
    for (const auto& body : bodies_) {
      boost::system::error_code ec;
      json::value rows = json::parse(body, ec);
      if (ec || !rows.is_array()) {
        out["report that is not JSON"] = {false, body};
        continue;
      }
      for (const auto& row : rows.as_array()) {
        const auto& o = row.as_object();
        out[std::string(o.at("check").as_string())] = {o.at("ok").as_bool(),
                                                       json::serialize(o.at("detail"))};
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
};

TEST(DevelopmentBuild, TheServersPageIsTheApplicationsOwnAndAnotherPortGetsNothing) {
  Desktop desktop;
  Reports reports;
  auto other = PageServer::start({.root = OTHER_PAGE_DIR, .on_report = reports.collector()});
  ASSERT_TRUE(other) << other.error();
  const std::string next = "http://127.0.0.1:" + std::to_string((*other)->port()) + "/foreign.html";
  auto dev =
      PageServer::start({.root = DEV_PAGE_DIR,
                         .port = kDevPort,
                         .texts = {{"/next.json", json::serialize(json::object{{"url", next}})}},
                         .on_report = reports.collector()});
  ASSERT_TRUE(dev) << dev.error();

  auto program = desktop.start({PELM_PROGRAM});
  auto checks = reports.wait(2);
  for (const char* name :
       {"page_script_present", "policy_applies", "granted_commands_answered",
        "app_command_answered", "ungranted_command_refused", "wrong_key_refused",
        "events_reach_the_page",
        // The page of the other port, in the same window after the development server's.
        "foreign_page_is_other_origin", "foreign_page_has_no_page_script",
        "foreign_simple_call_refused", "foreign_keyed_call_refused"}) {
    ASSERT_TRUE(checks.count(name)) << name << ": not reported";
    EXPECT_TRUE(checks[name].first) << name << ": " << checks[name].second;
  }
  EXPECT_EQ(checks["page_script_present"].second, "\"http://127.0.0.1:1420\"");
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(20s), 0);
}

// Keeps the port taken without listening: a connection to it is refused at once.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(kDevPort);
    // The connections of an earlier case may linger on the port.
    int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(DevelopmentBuild, WithoutTheServerTheWindowShowsTheLoadErrorAndTheSmokeTestEnds) {
  Desktop desktop;
  RefusingPort port;
  ASSERT_TRUE(port.bound()) << "127.0.0.1:1420 is in use by another program";

  // The failed load finishes like any other: the undecorated window ends the smoke test with 0.
  auto smoke = desktop.start({PELM_PROGRAM, "--smoke-test"});
  EXPECT_EQ(smoke->wait(60s), 0);

  const fs::path report = desktop.home.path() / "report.jsonl";
  auto app = desktop.start({PELM_E2E_APP}, {"PELM_E2E_REPORT=" + report.string()});
  auto finished = [&] {
    int n = 0;
    for (const auto& l : gtk_e2e::report_lines(report)) {
      if (l.if_contains("load") && l.at("load") == "finished" && l.at("url") == kDevUrl.c_str())
        ++n;
    }
    return n;
  };
  // The failed load, then the web view's error page for the same address.
  ASSERT_TRUE(gtk_e2e::eventually([&] { return finished() == 2; }))
      << "the page loads were not reported";
  std::this_thread::sleep_for(500ms);  // let the error page paint

  const std::string x = "DISPLAY=" + desktop.display->name() + " ";
  std::string window = gtk_e2e::output_of(x + "xdotool search --onlyvisible --pid " +
                                          std::to_string(app->pid()) + " --name '^Zentrova Pelm$'");
  ASSERT_FALSE(window.empty()) << "no window";
  window = window.substr(0, window.find('\n'));
  int wx = 0, wy = 0;
  std::sscanf(gtk_e2e::output_of(x + "xdotool getwindowgeometry --shell " + window).c_str(),
              "WINDOW=%*d\nX=%d\nY=%d", &wx, &wy);
  const fs::path picture = desktop.home.path() / "load-error.png";
  gtk_e2e::output_of(x + "import -window root '" + picture.string() + "'");
  // The error's text along the top of the page, on the window's background colour.
  const std::string colours =
      gtk_e2e::output_of("convert '" + picture.string() + "' -crop 400x24+" + std::to_string(wx) +
                         "+" + std::to_string(wy) + " -format %k info:");
  EXPECT_GT(std::atoi(colours.c_str()), 1) << "nothing is written on the page";
  EXPECT_EQ(gtk_e2e::pixel(picture, wx + 600, wy + 400), "srgb(25,17,14)");
}

#else

TEST(ReleaseBuild, NeverContactsTheDevelopmentServer) {
  Desktop desktop;
  auto server = PageServer::start({.root = DEV_PAGE_DIR, .port = kDevPort});
  ASSERT_TRUE(server) << server.error();
  auto smoke = desktop.start({PELM_PROGRAM, "--smoke-test"});
  // The smoke test ends after the first page load: the page came from somewhere else.
  EXPECT_EQ(smoke->wait(60s), 0);
  EXPECT_EQ((*server)->connections(), 0);
}

#endif

}  // namespace
