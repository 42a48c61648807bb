// The opener's link interception in a real web view, and the window-state persistence across two
// real processes on the GTK host, under a display of its own with openbox as the window manager.
#include "tests/gtk/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using gtk_e2e::Child;
using gtk_e2e::eventually;
using gtk_e2e::far_off;
using gtk_e2e::PrivateDisplay;
using gtk_e2e::TempHome;

std::vector<json::object> lines_of(const fs::path& path) {
  std::vector<json::object> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<json::object> with_check(const fs::path& path, std::string_view check) {
  std::vector<json::object> out;
  for (auto& o : lines_of(path)) {
    if (o.at("check").is_string() && o.at("check").get_string() == check) out.push_back(o);
  }
  return out;
}

class PluginsOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = PrivateDisplay::start({.window_manager = true});
    ASSERT_TRUE(d) << d.error();
    display_ = std::move(*d);
  }

  fs::path report(const std::string& run) const { return home_.path() / (run + ".jsonl"); }

  std::unique_ptr<Child> start(const std::string& mode, const std::string& run) {
    // A runtime folder of this session alone, for the single-instance guard.
    auto child = Child::start({PLUGINS_GTK_APP, mode, report(run).string()},
                              gtk_e2e::app_environment(*display_, home_, /*own_runtime_folder=*/true));
    if (!child) {
      ADD_FAILURE() << child.error();
      return nullptr;
    }
    return std::move(*child);
  }

  std::string x(const std::string& command) const {
    return gtk_e2e::output_of("DISPLAY=" + display_->name() + " " + command + " 2>/dev/null");
  }

  std::optional<std::string> window_of(pid_t pid) const {
    std::string id;
    eventually([&] {
      id = x("xdotool search --onlyvisible --pid " + std::to_string(pid) +
             " --name '^Plugins GTK$'");
      return !id.empty();
    });
    if (id.empty()) return std::nullopt;
    return id.substr(0, id.find('\n'));
  }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  Geometry geometry(const std::string& window) const {
    Geometry g;
    std::string shell = x("xdotool getwindowgeometry --shell " + window);
    std::sscanf(shell.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y,
                &g.width, &g.height);
    return g;
  }
  bool maximised(const std::string& window) const {
    return x("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT") !=
           std::string::npos;
  }

  TempHome home_;
  std::unique_ptr<PrivateDisplay> display_;
};

TEST_F(PluginsOnGtk, LinkClicksGoToTheSystemsHandlerExactlyAsStated) {
  auto app = start("links", "links");
  ASSERT_TRUE(app);
  const fs::path r = report("links");
  ASSERT_TRUE(eventually([&] { return !with_check(r, "rows_done").empty(); }))
      << "the page did not finish its rows";
  auto rows = with_check(r, "row");
  EXPECT_EQ(rows.size(), 19u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.at("ok").as_bool()) << json::serialize(row.at("detail"));
  }
  // The page's Notification API: granted, and shown natively.
  for (const char* check : {"notification_permission", "notification_shown"}) {
    auto got = with_check(r, check);
    ASSERT_EQ(got.size(), 1u) << check;
    EXPECT_TRUE(got[0].at("ok").as_bool()) << check << ": " << json::serialize(got[0]);
  }
  ASSERT_EQ(with_check(r, "notified").size(), 1u);
  EXPECT_EQ(with_check(r, "notified")[0].at("detail"),
            "<toast><visual><binding template=\"ToastGeneric\"><text>새 알림</text><text>"
            "본문 &lt;b&gt;</text></binding></visual></toast>");

  // What reached the system's handler: the intercepted links the scope allows; tel: is taken
  // from the web view but refused by the scope.
  auto opened = [&] {
    std::vector<std::string> out;
    for (const auto& o : with_check(r, "opened")) out.emplace_back(o.at("detail").as_string());
    return out;
  };
  const std::vector<std::string> synthetic = {
      "https://example.com/a", "http://example.com/b",  "mailto:a@example.com",
      "https://example.com/in", "https://example.com/c", "https://example.com/s",
      "https://example.com/upper", "https://example.com/mixed"};
  ASSERT_TRUE(eventually([&] { return opened().size() >= synthetic.size(); })) << opened().size();
  // Each is opened on the runtime's blocking pool: they may reach the handler in any order.
  EXPECT_THAT(opened(), ::testing::UnorderedElementsAreArray(synthetic));

  // Real clicks of the user: a _blank link, a plain one, and the plain one with Ctrl held.
  auto window = window_of(app->pid());
  ASSERT_TRUE(window);
  Geometry g = geometry(*window);
  // The pointer goes to the link, and the click follows once the page has seen it there. The
  // move ends on a point the pointer was not at, so there is always a motion to see.
  auto pointer_seen_over = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& o : with_check(r, "pointer")) n += o.at("detail") == json::string(id);
    return n;
  };
  auto click = [&](int dx, const std::string& id, const std::string& keys) {
    const std::size_t before = pointer_seen_over(id);
    const std::string px = std::to_string(g.x + dx), py = std::to_string(g.y + g.height / 2);
    x("xdotool mousemove " + std::to_string(g.x + dx - 1) + " " + py + " mousemove " + px + " " +
      py);
    if (!eventually([&] { return pointer_seen_over(id) > before; })) return false;
    std::string down = keys.empty() ? "" : "keydown " + keys + " ";
    std::string up = keys.empty() ? "" : " keyup " + keys;
    x("xdotool " + down + "click 1" + up);
    return true;
  };
  ASSERT_TRUE(click(g.width / 4, "blank", "")) << "the page did not see the pointer";
  ASSERT_TRUE(eventually([&] { return opened().size() == synthetic.size() + 1; }));
  EXPECT_EQ(opened().back(), "https://example.com/real-blank");
  ASSERT_TRUE(click(3 * g.width / 4, "plain", "")) << "the page did not see the pointer";
  ASSERT_TRUE(eventually([&] { return !with_check(r, "real_click_left_to_page").empty(); }));
  EXPECT_EQ(with_check(r, "real_click_left_to_page")[0].at("detail"), "plain");
  ASSERT_TRUE(click(3 * g.width / 4, "plain", "ctrl")) << "the page did not see the pointer";
  ASSERT_TRUE(eventually([&] { return opened().size() == synthetic.size() + 2; }));
  EXPECT_EQ(opened().back(), "https://example.com/real-plain");

  app->signal(SIGHUP);
  EXPECT_EQ(app->wait(far_off), 0);
}

TEST_F(PluginsOnGtk, WindowStateSurvivesARestartAndVisibilityIsNotRestored) {
  const fs::path file = home_.path() / "config" / "art.test.plugins-gtk" / ".window-state.json";
  {
    auto first = start("state", "first");
    ASSERT_TRUE(first);
    auto window = window_of(first->pid());
    ASSERT_TRUE(window);
    // The user moves and resizes it, then maximises it and puts it into the tray.
    x("xdotool windowsize " + *window + " 1111 777");
    x("xdotool windowmove " + *window + " 123 45");
    ASSERT_TRUE(eventually([&] {
      return geometry(*window) == Geometry{123, 45, 1111, 777};
    })) << x("xdotool getwindowgeometry " + *window);
    // The maximise comes once the application (and so the window state) has seen the new
    // geometry, as a user's later click would.
    const json::value moved = {
        {"visible", true}, {"maximized", false}, {"inner", {1111, 777}}, {"outer_at", {123, 45}}};
    ASSERT_TRUE(eventually([&] {
      for (const auto& o : with_check(report("first"), "seen")) {
        if (o.at("detail") == moved) return true;
      }
      return false;
    })) << "the application did not see the new geometry: "
        << json::serialize(json::value_from(with_check(report("first"), "seen")));
    first->signal(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return maximised(*window); }));
    ASSERT_TRUE(eventually([&] { return geometry(*window).width > 1111; }));
    first->signal(SIGHUP);
    EXPECT_EQ(first->wait(far_off), 0);
  }
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  json::value saved = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const json::value& main = saved.at("main");
  EXPECT_EQ(main.at("width"), 1111) << saved;
  EXPECT_EQ(main.at("height"), 777) << saved;
  EXPECT_EQ(main.at("x"), 123) << saved;
  EXPECT_EQ(main.at("y"), 45) << saved;
  EXPECT_EQ(main.at("maximized"), true) << saved;
  EXPECT_FALSE(main.as_object().contains("visible")) << saved;

  auto second = start("state", "second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return !with_check(report("second"), "restored").empty(); }));
  const auto restored = with_check(report("second"), "restored")[0].at("detail");
  EXPECT_EQ(restored.at("visible"), false) << "hidden at the end, but visibility is not restored";
  EXPECT_EQ(restored.at("inner"), (json::array{1111, 777})) << restored;
  EXPECT_EQ(restored.at("outer_at"), (json::array{123, 45})) << restored;
  auto window = window_of(second->pid());
  ASSERT_TRUE(window) << "the application shows its window; nothing hid it again";
  ASSERT_TRUE(eventually([&] { return maximised(*window); }));
  // Behind the maximised window lies the normal geometry of the first run.
  second->signal(SIGUSR2);
  EXPECT_TRUE(eventually([&] {
    return geometry(*window) == Geometry{123, 45, 1111, 777};
  })) << x("xdotool getwindowgeometry " + *window);
  second->signal(SIGHUP);
  EXPECT_EQ(second->wait(far_off), 0);
}

TEST_F(PluginsOnGtk, ARestartFromThePageBecomesTheNewInstance) {
  const fs::path r = report("restart");
  auto first = start("restart", "restart");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wait(far_off), 0) << "the first run ends with 0 after asking for the restart";
  ASSERT_TRUE(eventually([&] { return with_check(r, "ready").size() == 2; }))
      << "the restarted program did not come up";
  auto readies = with_check(r, "ready");
  const auto pid = readies[1].at("detail").at("pid").to_number<pid_t>();
  EXPECT_NE(readies[0].at("detail").at("pid"), readies[1].at("detail").at("pid"));
  ASSERT_TRUE(window_of(pid)) << "the new process shows its window";

  // The new process holds the instance: a later launch hands over to it and ends with 0.
  auto later = start("restart", "restart");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->wait(far_off), 0);
  ASSERT_TRUE(eventually([&] { return !with_check(r, "second_instance").empty(); }));
  EXPECT_EQ(with_check(r, "second_instance")[0].at("detail"),
            (json::array{PLUGINS_GTK_APP, "restart", r.string()}));
  EXPECT_EQ(with_check(r, "ready").size(), 2u) << "the later launch started nothing";

  ::kill(pid, SIGHUP);
  EXPECT_FALSE(first->group_alive(far_off)) << "the restarted program did not end";
}

}  // namespace
