// The development server 127.0.0.1:1420 and the real program: a development build shows the
// server's page as the application's own and answers its calls, while a page of another port
// gets nothing; with no server it says, readably, that the server has to run there; its page
// opens and closes the web inspector. A release build never contacts that server. Every case
// holds the port, so they run one at a time.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/gtk/page_server.h"
#include "tests/gtk/session.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using gtk_e2e::Child;
using gtk_e2e::eventually;
using gtk_e2e::far_off;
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
  std::map<std::string, std::pair<bool, std::string>> wait(
      std::size_t count, std::chrono::milliseconds limit = far_off) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return bodies_.size() >= count; });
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
  EXPECT_EQ(program->wait(far_off), 0);
}

// The inspector is a large page of its own, and the inspected page waits while it sets itself
// up: a few seconds, up to a minute on a machine busy many times over.
constexpr std::chrono::minutes kInspectorPatience{5};

TEST(DevelopmentBuild, TheServersPageOpensAndClosesTheWebInspector) {
  Desktop desktop;
  Reports reports;
  auto dev = PageServer::start(
      {.root = DEV_INSPECTOR_PAGE_DIR, .port = kDevPort, .on_report = reports.collector()});
  ASSERT_TRUE(dev) << dev.error();
  auto program = desktop.start({PELM_PROGRAM});
  // The inspector docks below the page, which sees its viewport shrink, then grow back.
  auto checks = reports.wait(2, kInspectorPatience);
  for (const char* name : {"opened", "closed"}) {
    ASSERT_TRUE(checks.count(name)) << name << ": not reported";
    EXPECT_TRUE(checks[name].first) << name << ": " << checks[name].second;
  }
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(far_off), 0);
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
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

using Colour = std::array<int, 3>;

// WCAG 2's contrast ratio of two sRGB colours, from 1 to 21.
double contrast(const Colour& a, const Colour& b) {
  auto luminance = [](const Colour& c) {
    double l = 0;
    const double weight[3] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
      const double v = c[i] / 255.0;
      l += weight[i] * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return l;
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The two colours that cover most of a region of a picture: the page's background and, for a
// region with text on it, the text's own colour (the cores of its glyphs; their edges blend).
std::pair<Colour, Colour> main_colours(const fs::path& picture, int x, int y, int width,
                                       int height) {
  std::istringstream histogram(
      gtk_e2e::output_of("convert '" + picture.string() + "' -crop " + std::to_string(width) + "x" +
                         std::to_string(height) + "+" + std::to_string(x) + "+" +
                         std::to_string(y) + " +repage -depth 8 -format %c histogram:info:-"));
  // "   12345: (25,17,14) #19110E srgb(25,17,14)"
  std::vector<std::pair<long, Colour>> counted;
  for (std::string line; std::getline(histogram, line);) {
    long n = 0;
    Colour c{};
    if (std::sscanf(line.c_str(), " %ld: (%d,%d,%d", &n, &c[0], &c[1], &c[2]) == 4) {
      counted.push_back({n, c});
    }
  }
  std::sort(counted.begin(), counted.end(), [](auto& a, auto& b) { return a.first > b.first; });
  if (counted.size() < 2) return {Colour{}, Colour{}};
  return {counted[0].second, counted[1].second};
}

std::string text_of(const Colour& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

TEST(DevelopmentBuild, WithoutTheServerTheWindowShowsTheLoadErrorAndTheSmokeTestEnds) {
  Desktop desktop;
  auto port = std::make_unique<RefusingPort>();
  ASSERT_TRUE(port->bound()) << "127.0.0.1:1420 is in use by another program";

  // The failed load finishes like any other: the undecorated window ends the smoke test with 0.
  auto smoke = desktop.start({PELM_PROGRAM, "--smoke-test"});
  EXPECT_EQ(smoke->wait(far_off), 0);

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
  // The failed load, then the page that tells of it, under the same address.
  ASSERT_TRUE(eventually([&] { return finished() == 2; })) << "the page loads were not reported";

  const std::string x = "DISPLAY=" + desktop.display->name() + " ";
  std::string window = gtk_e2e::output_of(x + "xdotool search --onlyvisible --pid " +
                                          std::to_string(app->pid()) + " --name '^Zentrova Pelm$'");
  ASSERT_FALSE(window.empty()) << "no window";
  window = window.substr(0, window.find('\n'));
  int wx = 0, wy = 0;
  std::sscanf(gtk_e2e::output_of(x + "xdotool getwindowgeometry --shell " + window).c_str(),
              "WINDOW=%*d\nX=%d\nY=%d", &wx, &wy);

  // The page tells of it readably: the text's colour against the page's, in the pixels, at
  // least 4.5:1 once the page has painted. The page's background is the window's.
  fs::create_directories(PELM_E2E_PICTURES);
  const fs::path picture = fs::path(PELM_E2E_PICTURES) / "load-error.png";
  std::pair<Colour, Colour> colours;
  EXPECT_TRUE(eventually([&] {
    gtk_e2e::output_of(x + "import -window root '" + picture.string() + "'");
    colours = main_colours(picture, wx, wy, 800, 300);
    return contrast(colours.first, colours.second) >= 4.5;
  })) << "text "
      << text_of(colours.second) << " on " << text_of(colours.first) << ": "
      << contrast(colours.first, colours.second) << ":1";
  EXPECT_EQ(text_of(colours.first), "(25,17,14)");
  EXPECT_EQ(gtk_e2e::pixel(picture, wx + 600, wy + 600), "srgb(25,17,14)");

  // What it says, as the developer can copy it: all of it selected (after the picture, which
  // would show the selection's colours).
  ASSERT_TRUE(eventually([&] {
    return gtk_e2e::output_of(x + "xdotool getwindowfocus") == window;
  })) << "the window does not have the keyboard";
  gtk_e2e::output_of(x + "xdotool key ctrl+a ctrl+c");
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = gtk_e2e::output_of(x + "xclip -o -selection clipboard 2>/dev/null");
    return !text.empty();
  })) << "nothing was copied";
  for (const char* says :
       {"The console's development server is not running",
        "This development build loads the console from "
        "http://127.0.0.1:1420/, which could not be loaded",
        "Start the console's development server there", "then reload this page."}) {
    EXPECT_NE(text.find(says), std::string::npos) << "missing \"" << says << "\" in:\n" << text;
  }

  // Once the server runs, the page's link loads the console's page from it.
  port.reset();
  Reports reports;
  auto dev = PageServer::start({.root = DEV_PAGE_DIR,
                                .port = kDevPort,
                                .texts = {{"/next.json", R"({"url":"about:blank"})"}},
                                .on_report = reports.collector()});
  ASSERT_TRUE(dev) << dev.error();
  gtk_e2e::output_of(x + "xdotool key Tab Return");
  auto checks = reports.wait(1);
  ASSERT_TRUE(checks.count("page_script_present")) << "the page was not reloaded";
  EXPECT_TRUE(checks["page_script_present"].first) << checks["page_script_present"].second;
}

#else

TEST(ReleaseBuild, NeverContactsTheDevelopmentServer) {
  Desktop desktop;
  auto server = PageServer::start({.root = DEV_PAGE_DIR, .port = kDevPort});
  ASSERT_TRUE(server) << server.error();
  auto smoke = desktop.start({PELM_PROGRAM, "--smoke-test"});
  // The smoke test ends after the first page load: the page came from somewhere else.
  EXPECT_EQ(smoke->wait(far_off), 0);
  EXPECT_EQ((*server)->connections(), 0);
}

#endif

}  // namespace
