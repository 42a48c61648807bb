// The real program on a display of its own: smoke-test runs, later launches handing over, the
// window frame's buttons, and (through the test app) what reaches the page.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/gtk/session.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using gtk_e2e::Child;
using gtk_e2e::eventually;
using gtk_e2e::far_off;
using gtk_e2e::PrivateDisplay;
using gtk_e2e::TempHome;

const std::string kLink = "zentrova-pelm://notification?user=u-42&route=%2Fchat";

// The frame's buttons, from the window's right edge: 46 pixels each, 36 high.
constexpr int kCloseFromRight = 23, kMaximiseFromRight = 69, kMinimiseFromRight = 115,
              kButtonY = 18;

using Colour = std::array<int, 3>;
// The console's frame buttons under the pointer: its text colour at 8 % over its background,
// and the close button's red.
constexpr Colour kButtonHover{42, 34, 31}, kCloseHover{196, 43, 28};

bool near(const Colour& a, const Colour& b) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > 3) return false;
  }
  return true;
}

std::string text_of(const Colour& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// One user's session: a display, a home with its own configuration, data, runtime (the
// single-instance socket) and Downloads folders.
class Session {
 public:
  explicit Session(bool window_manager) {
    auto d = PrivateDisplay::start({.window_manager = window_manager});
    if (!d) {
      ADD_FAILURE() << d.error();
      std::abort();
    }
    display_ = std::move(*d);
    env_ = gtk_e2e::app_environment(*display_, home_, /*own_runtime_folder=*/true);
    fs::create_directories(home_.path() / "Downloads");
  }

  fs::path app_data() const { return home_.path() / "config" / "art.zentrova.pelm"; }
  fs::path downloads() const { return home_.path() / "Downloads"; }
  const std::string& display() const { return display_->name(); }

  std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra_env = {}) const {
    return gtk_e2e::must_start(argv, env_, extra_env);
  }

  // A command of the display's tools (xdotool, xprop, import), its standard output.
  std::string x(const std::string& command) const {
    return gtk_e2e::output_of("DISPLAY=" + display() + " " + command + " 2>/dev/null");
  }

  // The program's main window: the top-level of that process named after the product.
  std::optional<std::string> window_of(pid_t pid, std::chrono::milliseconds limit = far_off,
                                       bool visible_only = true) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::string ids =
          x("xdotool search --all " + std::string(visible_only ? "--onlyvisible " : "") + "--pid " +
            std::to_string(pid) + " --name '^Zentrova Pelm$'");
      if (!ids.empty()) return ids.substr(0, ids.find('\n'));
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  bool viewable(const std::string& window) const {
    return x("xwininfo -id " + window).find("Map State: IsViewable") != std::string::npos;
  }
  bool iconic(const std::string& window) const {
    return x("xprop -id " + window + " WM_STATE").find("Iconic") != std::string::npos;
  }
  std::string net_state(const std::string& window) const {
    return x("xprop -id " + window + " _NET_WM_STATE");
  }
  bool active(const std::string& window) const {
    std::string id = x("xdotool getactivewindow");
    return !id.empty() && id == window;
  }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry geometry(const std::string& window) const {
    Geometry g;
    std::string shell = x("xdotool getwindowgeometry --shell " + window);
    std::sscanf(shell.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width,
                &g.height);
    return g;
  }

  // One pixel of the screen.
  Colour screen_pixel(int px, int py) const {
    // "# ImageMagick pixel enumeration: ...", then "0,0: (r,g,b)  #RRGGBB  name".
    std::string out = x("import -window root -crop 1x1+" + std::to_string(px) + "+" +
                        std::to_string(py) + " -depth 8 txt:-");
    Colour c{-1, -1, -1};
    if (auto at = out.find("0,0: ("); at != std::string::npos) {
      std::sscanf(out.c_str() + at, "0,0: (%d,%d,%d", &c[0], &c[1], &c[2]);
    }
    return c;
  }

  // Puts the pointer on one of the page's frame buttons and waits until the page shows it
  // hovered: the frame is there with its handlers, laid out for the window's present size, and
  // the pointer's events reach it. A click sent before that is lost. The pointer follows the
  // window while the window manager still moves or sizes it, and moves by a pixel at each look:
  // a page that comes up under a pointer at rest shows no hover until the pointer moves.
  testing::AssertionResult point_at(const std::string& window, int from_right) const {
    const Colour hovered = from_right == kCloseFromRight ? kCloseHover : kButtonHover;
    std::string at;
    Colour seen{};
    int nudge = 0;
    const bool shown = eventually([&] {
      const Geometry g = geometry(window);
      const int px = g.x + g.width - from_right, py = g.y + kButtonY;
      at = std::to_string(px) + " " + std::to_string(py);
      x("xdotool mousemove " + std::to_string(px + nudge) + " " + std::to_string(py));
      nudge ^= 1;
      // A point of the button away from its glyph.
      seen = screen_pixel(px - 16, py - 10);
      return near(seen, hovered);
    });
    if (shown) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the button at " << at << " shows " << text_of(seen)
                                       << ", not hovered " << text_of(hovered);
  }

  // Clicks one of the page's frame buttons once the page shows it ready for the click.
  testing::AssertionResult click_button(const std::string& window, int from_right) const {
    auto ready = point_at(window, from_right);
    if (ready) x("xdotool click 1");
    return ready;
  }

 private:
  TempHome home_;
  std::unique_ptr<PrivateDisplay> display_;
  std::vector<std::string> env_;
};

// The page loads the test app wrote down, in order: "started URL", "finished URL".
std::vector<std::string> loads(const fs::path& report) {
  std::vector<std::string> out;
  for (const auto& l : gtk_e2e::report_lines(report)) {
    if (l.if_contains("load")) {
      out.push_back(std::string(l.at("load").as_string()) + " " +
                    std::string(l.at("url").as_string()));
    }
  }
  return out;
}

TEST(Program, SmokeTestEndsAfterTheFirstPageLoadHiddenAndWithItsOwnStateFile) {
  Session s(false);
  auto run = s.start({PELM_PROGRAM, "--smoke-test"});
  const auto end = std::chrono::steady_clock::now() + far_off;
  bool ever_shown = false;
  std::optional<int> code;
  while (!(code = run->wait(20ms)) && std::chrono::steady_clock::now() < end) {
    if (s.window_of(run->pid(), 0ms)) ever_shown = true;
  }
  ASSERT_TRUE(code) << "the smoke run did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(ever_shown);
  EXPECT_TRUE(fs::exists(s.app_data() / ".window-state-smoke.json"));
  EXPECT_FALSE(fs::exists(s.app_data() / ".window-state.json"));

  // The test app writes the loads down: the run ends at the end of the first one, neither
  // before it nor at a later one.
  const fs::path report = s.downloads().parent_path() / "report.jsonl";
  auto recorded = s.start({PELM_E2E_APP, "--smoke-test"}, {"PELM_E2E_REPORT=" + report.string()});
  EXPECT_EQ(recorded->wait(far_off), 0);
  EXPECT_EQ(loads(report), (std::vector<std::string>{"started trellis://localhost/index.html",
                                                     "finished trellis://localhost/index.html"}));
}

// The web view's profile folder is set up while the application is built, so a folder that
// cannot be made ends the start as any failed build does, before a window exists.
TEST(Program, AProfileFolderThatCannotBeSetUpEndsTheStart) {
  Session s(false);
  const fs::path local = s.app_data().parent_path().parent_path() / "data" / "art.zentrova.pelm";
  fs::create_directories(local.parent_path());
  std::ofstream(local) << "a file where the folder belongs";
  const fs::path err = s.downloads().parent_path() / "stderr.txt";
  auto run = s.start({"sh", "-c", "exec \"$0\" 2>\"$1\"", PELM_PROGRAM, err.string()});
  auto code = run->wait(far_off);
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 128 + SIGABRT);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Zentrova Pelm failed to start: window `main`: the web view profile folder `" +
                      (local / "webview" / "data").string() +
                      "` cannot be set up: Not a directory\n");
  EXPECT_FALSE(s.window_of(run->pid(), 0ms, false));
}

TEST(Program, SmokeRunsGoSideBySideAndBesideANormalInstance) {
  Session s(true);  // keeps the window, and so its close button, on the screen
  auto normal = s.start({PELM_PROGRAM});
  auto window = s.window_of(normal->pid());
  ASSERT_TRUE(window) << "the normal instance shows no window";

  auto first = s.start({PELM_PROGRAM, "--smoke-test"});
  auto second = s.start({PELM_PROGRAM, "--smoke-test"});
  EXPECT_EQ(first->wait(far_off), 0);
  EXPECT_EQ(second->wait(far_off), 0);
  EXPECT_FALSE(normal->wait(0ms)) << "the normal instance ended";
  EXPECT_TRUE(fs::exists(s.app_data() / ".window-state-smoke.json"));
  EXPECT_FALSE(fs::exists(s.app_data() / ".window-state.json"));

  // The page's own close button ends the normal instance with 0; it writes its own file.
  ASSERT_TRUE(s.click_button(*window, kCloseFromRight));
  EXPECT_EQ(normal->wait(far_off), 0);
  EXPECT_TRUE(fs::exists(s.app_data() / ".window-state.json"));
}

TEST(Program, ALaterLaunchHandsOverAndEndsWithZero) {
  Session s(false);
  auto running = s.start({PELM_PROGRAM});
  ASSERT_TRUE(s.window_of(running->pid()));
  for (std::vector<std::string> argv : {std::vector<std::string>{PELM_PROGRAM},
                                        {PELM_PROGRAM, "--autostart"},
                                        {PELM_PROGRAM, kLink}}) {
    auto later = s.start(argv);
    EXPECT_EQ(later->wait(far_off), 0) << argv.back();
    EXPECT_FALSE(s.window_of(later->pid(), 0ms, false)) << "a later launch made a window";
  }
  EXPECT_FALSE(running->wait(0ms)) << "the running instance ended";
}

// The answer the page got for the n-th call of a command (0 the first), if it came.
std::optional<json::object> answer(const std::vector<json::object>& lines, std::string_view command,
                                   std::size_t n = 0) {
  for (const auto& l : lines) {
    const auto* c = l.if_contains("call");
    if (c && c->is_string() && c->get_string() == command && n-- == 0) return l;
  }
  return std::nullopt;
}

// How many commands that bring a window forward the report holds from line `from` on.
int forward_commands(const std::vector<json::object>& lines, std::size_t from) {
  int n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto* command = lines[i].if_contains("window_command");
    for (const char* forward : {"show", "unminimize", "set_focus"}) {
      if (command && *command == forward) ++n;
    }
  }
  return n;
}

TEST(Program, ALinkHandedOverReachesThePageAndTheWindowComesForward) {
  Session s(true);
  const fs::path report = s.downloads().parent_path() / "report.jsonl";
  auto running = s.start({PELM_E2E_APP}, {"PELM_E2E_REPORT=" + report.string()});
  auto window = s.window_of(running->pid());
  ASSERT_TRUE(window);
  // The page asks for the current link once it listens for new ones.
  ASSERT_TRUE(eventually([&] {
    return answer(gtk_e2e::report_lines(report), "plugin:deep-link|get_current");
  })) << "the page did not come up";

  auto lines = gtk_e2e::report_lines(report);
  auto value = [&](std::string_view command) {
    auto a = answer(lines, command);
    return a ? json::serialize(json::object{{"ok", a->at("ok")}, {"value", a->at("value")}})
             : std::string("no answer");
  };
  EXPECT_EQ(value("launched_hidden"), R"({"ok":true,"value":false})");
  EXPECT_EQ(value("take_push_route"), R"({"ok":true,"value":""})");
  EXPECT_EQ(value("mobile_update_check"), R"({"ok":false,"value":"UNSUPPORTED"})");
  EXPECT_EQ(value("plugin:window|set_size"),
            R"({"ok":false,"value":"Command plugin:window|set_size not allowed by ACL"})");
  // Granted, and off in a release build.
  EXPECT_EQ(value("plugin:webview|internal_toggle_devtools"),
            R"({"ok":false,"value":"the web inspector is off in this build"})");
  EXPECT_EQ(value("plugin:deep-link|get_current"), R"({"ok":true,"value":null})");
  const fs::path saved = s.downloads() / "e2e note.txt";
  EXPECT_EQ(value("save_download"),
            json::serialize(json::object{{"ok", true}, {"value", saved.string()}}));
  std::ifstream in(saved);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "saved by the page");

  // Minimised, then a toast's link arrives through a later launch.
  s.x("xdotool windowminimize " + *window);
  ASSERT_TRUE(eventually([&] { return s.iconic(*window); })) << "openbox did not minimise it";
  const std::size_t before_link = gtk_e2e::report_lines(report).size();
  auto later = s.start({PELM_E2E_APP, kLink}, {"PELM_E2E_REPORT=/dev/null"});
  EXPECT_EQ(later->wait(far_off), 0);
  ASSERT_TRUE(eventually([&] {
    return answer(gtk_e2e::report_lines(report), "plugin:deep-link|get_current", 1);
  })) << "the page heard of no link";
  lines = gtk_e2e::report_lines(report);
  bool event_seen = false;
  for (const auto& l : lines) {
    if (l.if_contains("event") && l.at("event") == "deep-link://new-url") {
      EXPECT_EQ(json::serialize(l.at("payload")), json::serialize(json::array{kLink}));
      event_seen = true;
    }
  }
  EXPECT_TRUE(event_seen);
  auto current = answer(lines, "plugin:deep-link|get_current", 1);
  EXPECT_EQ(json::serialize(current->at("value")), json::serialize(json::array{kLink}));
  EXPECT_TRUE(eventually([&] { return !s.iconic(*window) && s.viewable(*window); }));
  EXPECT_TRUE(eventually([&] { return s.active(*window); }));
  const int per_link = forward_commands(gtk_e2e::report_lines(report), before_link);
  EXPECT_GT(per_link, 0);

  // The start at log-on while the instance runs leaves the window where it is. The instance
  // takes launches in order, so once the page has the link of a launch after it, that start has
  // been handled: the window came forward for the link alone.
  s.x("xdotool windowminimize " + *window);
  ASSERT_TRUE(eventually([&] { return s.iconic(*window); }));
  const std::size_t minimised_at = gtk_e2e::report_lines(report).size();
  auto at_logon = s.start({PELM_E2E_APP, "--autostart"}, {"PELM_E2E_REPORT=/dev/null"});
  EXPECT_EQ(at_logon->wait(far_off), 0);
  auto next = s.start({PELM_E2E_APP, kLink}, {"PELM_E2E_REPORT=/dev/null"});
  EXPECT_EQ(next->wait(far_off), 0);
  ASSERT_TRUE(eventually([&] {
    return answer(gtk_e2e::report_lines(report), "plugin:deep-link|get_current", 2);
  })) << "the page heard of no second link";
  EXPECT_EQ(forward_commands(gtk_e2e::report_lines(report), minimised_at), per_link);
}

TEST(Program, TheWindowShowsTheConsolePageAndItsFrameButtonsWork) {
  Session s(true);
  auto running = s.start({PELM_PROGRAM});
  auto window = s.window_of(running->pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(s.point_at(*window, kMaximiseFromRight)) << "the page did not paint its frame";

  fs::create_directories(PELM_E2E_PICTURES);
  const fs::path picture = fs::path(PELM_E2E_PICTURES) / "program.png";
  s.x("import -window root '" + picture.string() + "'");
  ASSERT_TRUE(fs::exists(picture));
  const auto g = s.geometry(*window);
  // The page's background below the frame, away from the notice.
  EXPECT_EQ(gtk_e2e::pixel(picture, g.x + 40, g.y + 200), "srgb(25,17,14)");

  s.x("xdotool click 1");
  EXPECT_TRUE(eventually([&] {
    return s.net_state(*window).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  })) << s.net_state(*window);
  ASSERT_TRUE(s.click_button(*window, kMaximiseFromRight));
  EXPECT_TRUE(eventually([&] {
    return s.net_state(*window).find("_NET_WM_STATE_MAXIMIZED_HORZ") == std::string::npos;
  })) << s.net_state(*window);

  ASSERT_TRUE(s.click_button(*window, kMinimiseFromRight));
  EXPECT_TRUE(eventually([&] { return s.iconic(*window); }));
  s.x("xdotool windowactivate " + *window);
  ASSERT_TRUE(eventually([&] { return s.viewable(*window); }));

  ASSERT_TRUE(s.click_button(*window, kCloseFromRight));
  EXPECT_EQ(running->wait(far_off), 0);
}

}  // namespace
