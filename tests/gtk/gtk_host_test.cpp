// The GTK host end to end: the test app runs on the real host under a display of its own and
// reports what it saw; these tests start it, drive what the app cannot (signals, restarts), and
// check its reports, its exit code, its processes and a picture of its window.
#include "tests/gtk/session.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace gtk_e2e;
using namespace std::chrono_literals;

// A whole scenario: its steps wait for what they need, each up to a far-off bound of its own;
// this bound is above all of them and under the cases' ctest time-out.
constexpr auto scenario_bound = 240s;

class GtkHost : public ::testing::Test {
 protected:
  void start_display(PrivateDisplay::Options options) {
    auto d = PrivateDisplay::start(options);
    ASSERT_TRUE(d) << d.error();
    display_ = std::move(*d);
  }

  fs::path report_path(const std::string& scenario) const {
    return home_.path() / (scenario + ".jsonl");
  }

  std::unique_ptr<Child> launch(const std::string& scenario, const std::string& picture = "") {
    // A report of an earlier run of the scenario must not be taken for this one's.
    fs::remove(report_path(scenario));
    std::vector<std::string> argv = {GTK_TEST_APP, scenario, report_path(scenario).string()};
    if (!picture.empty()) argv.push_back(picture);
    auto child = Child::start(argv, app_environment(*display_, home_));
    if (!child) {
      ADD_FAILURE() << child.error();
      return nullptr;
    }
    return std::move(*child);
  }

  // Runs a scenario to its end and reads its report.
  Report run(const std::string& scenario, int expected_code, const std::string& picture = "") {
    auto app = launch(scenario, picture);
    if (!app) return {};
    auto code = app->wait(scenario_bound);
    EXPECT_EQ(code, expected_code) << scenario << " ended with another code (or not at all)";
    return read_report(report_path(scenario));
  }

  std::unique_ptr<PrivateDisplay> display_;
  TempHome home_;
};

// Every check named was reported and passed, and no reported check failed.
void expect_passed(const Report& report, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    EXPECT_TRUE(report.has(name)) << name << ": not reported";
  }
  for (const auto& name : report.order) {
    const Check& c = report.checks.at(name);
    EXPECT_TRUE(c.ok) << name << " failed: " << c.detail;
  }
}

TEST_F(GtkHost, TestPageDrivesTheHostAndAnotherOriginGetsNothing) {
  start_display({.window_manager = true});
  fs::create_directories(GTK_TEST_PICTURES);
  const std::string picture = std::string(GTK_TEST_PICTURES) + "/page.png";
  fs::remove(picture);
  Report report = run("page", 7, picture);
  expect_passed(report, {
      "page_script_at_document_start", "policy_and_secure_context", "app_command",
      "core_commands", "plugin_command", "refused_by_acl", "unknown_command",
      "refused_without_invoke_key", "channel_messages_in_order", "raw_body_with_headers",
      "blob_body_sent_as_bytes", "answers_out_of_order", "events", "screenshot_taken",
      "foreign_page_is_other_origin", "foreign_page_has_no_page_script",
      "foreign_simple_call_refused", "foreign_keyed_call_refused", "page_load_events",
      "exit_requested", "window_state_at_exit",
  });
  // The undecorated 1000x700 window at (60, 40) shows the page: its header, the swatch and
  // its background; the screen around it stays black.
  struct Spot {
    int x, y;
    const char* colour;
    const char* what;
  };
  const Spot spots[] = {
      {560, 60, "srgb(60,40,30)", "header"},
      {150, 150, "srgb(40,160,90)", "swatch"},
      {960, 640, "srgb(25,17,14)", "page background"},
      {1055, 735, "srgb(25,17,14)", "bottom right corner"},
      {1065, 745, "srgb(0,0,0)", "outside the window"},
  };
  ASSERT_TRUE(fs::exists(picture));
  for (const auto& s : spots) EXPECT_EQ(pixel(picture, s.x, s.y), s.colour) << s.what;
}

TEST_F(GtkHost, WindowChangesReachTheWindowManagerAndQueriesTellTheTruth) {
  start_display({.window_manager = true});
  Report report = run("window", 3);
  expect_passed(report, {
      "hidden_window_reports_restored_geometry", "shown_where_restored", "monitor_known",
      "focus", "focus_reported", "maximize", "unmaximize", "minimize", "unminimize",
      "minimum_size_holds", "resize", "resize_reported", "move", "move_reported", "hide", "show_in_the_same_place", "fullscreen", "leave_fullscreen",
      "decorations_on", "decorations_off", "resize_reported_past_a_query",
      "move_reported_past_a_query", "drag_without_a_press_fails", "page_ready",
      "drag_starts_on_a_press", "drag_moves_the_window", "drag_after_the_release_fails", "exit_requested", "window_state_at_exit",
  });
}

TEST_F(GtkHost, TrayReportsButtonsAndStatesAndMenuItems) {
  start_display({.window_manager = true, .tray = true});
  Report report = run("tray", 5);
  expect_passed(report, {
      "tray_icon_embedded", "tray_left_click", "tray_left_click_opens_no_menu",
      "tray_right_click_menu_first_item",
      "tray_middle_click", "tray_double_click", "tray_menu_last_item", "exit_requested",
  });
}

TEST_F(GtkHost, ClosingWindowsEndsTheirWebProcessesAndTheLastOneTheApp) {
  start_display({});
  auto app = launch("close");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->wait(scenario_bound), 0);
  EXPECT_FALSE(app->group_alive(far_off)) << "a process of the app outlived it";
  expect_passed(read_report(report_path("close")),
                {"webview_destroyed_reported:main", "window_destroyed_reported:main",
                 "closed_window_web_process_ended", "late_answer_harmed_nothing",
                 "webview_destroyed_reported:side", "window_destroyed_reported:side",
                 "exit_requested", "no_window_at_exit"});
}

TEST_F(GtkHost, ProfileOutlivesTheProcessAndTermIsAnOrderlyEnd) {
  start_display({});
  for (const char* count : {"0", "1"}) {
    SCOPED_TRACE(std::string("run with the count ") + count);
    auto app = launch("hidden");
    ASSERT_TRUE(app);
    Report report;
    // The page counted, and its load was reported finished.
    ASSERT_TRUE(eventually([&] {
      report = read_report(report_path("hidden"));
      return report.has("storage_count") && report.has("hidden_window_loads_its_page");
    })) << "the hidden page did not run";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(far_off), 0);
    // The web view's storage is written by its own process, which ends after the app.
    EXPECT_FALSE(app->group_alive(far_off)) << "a process of the app outlived it";
    report = read_report(report_path("hidden"));
    expect_passed(report, {"hidden_window_loads_its_page", "storage_count", "exit_requested",
                           "window_state_at_exit"});
    EXPECT_EQ(report.checks["storage_count"].detail, count);
    EXPECT_EQ(report.checks["exit_requested"].detail, "null") << "the system's request has no code";
  }
  EXPECT_TRUE(fs::is_directory(home_.path() / "data" / "art.test.trellis.gtk" / "webview" / "data"));
}

TEST_F(GtkHost, DroppedFilesGoToTheFrameworkOrToThePageAsTheWindowAsks) {
  start_display({});
  Report report = run("drop", 9);
  expect_passed(
      report, {"pages_ready", "dropped_where_the_framework_takes_files",
               "dropped_where_the_page_takes_them", "dragged_over_and_away", "pages_reported_all"});
  const std::string file = (home_.path() / "dropped file.txt").string();
  // "main" handles dropped files itself: its page hears of them, never as a web drop. The drop
  // lands 5 pixels past the middle of the 500 by 400 window at (60, 40). What a page did not get
  // would have come before its last report.
  EXPECT_EQ(report.checks["event-drag-enter:main"].detail,
            R"({"position":{"x":230,"y":220},"paths":[")" + file + "\"]}");
  EXPECT_EQ(report.checks["event-drag-drop:main"].detail,
            R"({"position":{"x":255,"y":205},"paths":[")" + file + "\"]}");
  EXPECT_TRUE(report.has("event-drag-over:main"));
  EXPECT_FALSE(report.has("web-drop:main"));
  EXPECT_FALSE(report.has("web-dragenter:main")) << "the web view of \"main\" saw the drag";
  // "web" leaves them to the page, which gets the web's own drop and no event.
  EXPECT_NE(report.checks["web-drop:web"].detail.find("\"text/uri-list\""), std::string::npos)
      << report.checks["web-drop:web"].detail;
  for (const char* event : {"enter", "over", "drop", "leave"}) {
    EXPECT_FALSE(report.has(std::string("event-drag-") + event + ":web")) << event;
  }
}

// The application context's window settings, each group in a window of its own, as the window
// system and the pages see them. The window manager (openbox) decides some of them; what it was
// told is read from the window's properties.
TEST_F(GtkHost, TheContextsWindowSettingsReachTheRealWindows) {
  start_display({.window_manager = true});
  auto x = [&](const std::string& command) {
    return output_of("DISPLAY=" + display_->name() + " " + command + " 2>/dev/null");
  };
  // The counts the pages kept in their storage, by window, for each of two runs.
  std::vector<std::map<std::string, std::int64_t>> runs;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    auto app = launch("settings");
    ASSERT_TRUE(app);
    Report report;
    const char* awaited[] = {"windows",     "page:top",        "page:ua",          "page:private",
                             "page:hidden", "loaded:noscript", "proxy_connections"};
    auto complete = [&] {
      for (const char* name : awaited) {
        if (!report.has(name)) return false;
      }
      return true;
    };
    ASSERT_TRUE(eventually([&] {
      report = read_report(report_path("settings"));
      return complete();
    })) << "the windows did not all come up";
    auto page = [&](const std::string& label) {
      return boost::json::parse(report.checks["page:" + label].detail).as_object();
    };
    runs.emplace_back();
    for (const char* label : {"private", "hidden", "ua"}) {
      runs.back()[label] = page(label).at("runs").as_int64();
    }
    if (run == 1) {
      app->signal(SIGTERM);
      EXPECT_EQ(app->wait(far_off), 0);
      break;
    }

    const std::string pid = std::to_string(app->pid());
    auto id = [&](const std::string& label) {
      std::string ids = x("xdotool search --name '^settings-" + label + "-" + pid + "$'");
      return ids.substr(0, ids.find('\n'));
    };
    struct Row {
      const char* setting;
      const char* window;
      const char* query;  // xprop or xwininfo with its arguments; "-id <window>" is added
      const char* seen;   // a part of the answer
      bool absent = false;
    } rows[] = {
        {"title", "top", "xprop WM_NAME", "\"settings-top-"},
        {"size", "top", "xwininfo", "Width: 700\n"},
        {"size", "top", "xwininfo", "Height: 500\n"},
        {"position", "top", "xwininfo", "Absolute upper-left X:  30\n"},
        {"position", "top", "xwininfo", "Absolute upper-left Y:  40\n"},
        {"minimum size", "top", "xprop WM_NORMAL_HINTS", "minimum size: 600 by 400"},
        {"maximum size", "top", "xprop WM_NORMAL_HINTS", "maximum size: 900 by 650"},
        {"always on top", "top", "xprop _NET_WM_STATE", "_NET_WM_STATE_ABOVE"},
        {"skipped in the taskbar", "top", "xprop _NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"},
        {"on all workspaces", "top", "xprop _NET_WM_DESKTOP", "= 4294967295"},
        // Functions 0x19: all but minimise (0x08) and maximise (0x10); flags 0x3: functions and
        // decorations (none) given.
        {"not maximizable, not minimizable", "top", "xprop _MOTIF_WM_HINTS", "= 0x3, 0x19, "},
        {"visible", "top", "xwininfo", "Map State: IsViewable"},
        {"opaque", "top", "xwininfo", "Depth: 24\n"},
        {"always at the bottom", "bottom", "xprop _NET_WM_STATE", "_NET_WM_STATE_BELOW"},
        // Functions 0x23: all but resizing (0x02) and closing (0x20); flags 0x1: no decorations
        // asked away, the window manager's frame is drawn.
        {"decorated, not closable, not resizable", "bottom", "xprop _MOTIF_WM_HINTS",
         "= 0x1, 0x23, "},
        {"decorated", "bottom", "xprop _NET_FRAME_EXTENTS", "= 0, 0, 0, 0", true},
        {"not resizable", "bottom", "xprop WM_NORMAL_HINTS", "maximum size: 500 by 400"},
        {"not resizable", "bottom", "xprop WM_NORMAL_HINTS", "minimum size: 500 by 400"},
        {"not focusable", "bottom", "xprop WM_HINTS", "input focus: False"},
        {"focusable", "top", "xprop WM_HINTS", "input focus: True"},
        {"full screen", "full", "xprop _NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"},
        {"maximised", "max", "xprop _NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT"},
        {"maximised", "max", "xprop _NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_HORZ"},
        {"transparent", "clear", "xwininfo", "Depth: 32\n"},
        {"hidden", "hidden", "xwininfo", "Map State: IsUnMapped"},
        {"shown without the focus", "quiet", "xwininfo", "Map State: IsViewable"},
    };
    for (const Row& row : rows) {
      const std::string window = id(row.window);
      ASSERT_FALSE(window.empty()) << row.window << ": no such window";
      std::string answer;
      const bool held = eventually([&] {
        answer = x(std::string(row.query) + " -id " + window);
        return (answer.find(row.seen) != std::string::npos) != row.absent;
      });
      EXPECT_TRUE(held) << row.setting << " (" << row.window << "): " << row.seen << " in\n"
                        << answer;
    }
    // Centred: placed where a window of its size sits in the middle of the 1280 by 1024 screen
    // (its frame's corner, with the frame's gravity).
    int cx = 0, cy = 0, left = 0, right = 0, top = 0;
    const std::string info = x("xwininfo -id " + id("bottom"));
    std::sscanf(info.substr(info.find("Absolute upper-left X:")).c_str(),
                "Absolute upper-left X: %d\n Absolute upper-left Y: %d", &cx, &cy);
    std::sscanf(x("xprop -id " + id("bottom") + " _NET_FRAME_EXTENTS").c_str(),
                "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d", &left, &right, &top);
    EXPECT_LE(std::abs(cx - left - (1280 - 500) / 2), 2) << "centre, x " << cx;
    EXPECT_LE(std::abs(cy - top - (1024 - 400) / 2), 2) << "centre, y " << cy;
    // Shown without taking the focus: another window has it.
    const std::string active = x("xdotool getactivewindow");
    EXPECT_FALSE(active.empty());
    EXPECT_NE(active, id("quiet"));
    // The background colour shows where the page paints nothing of its own, once the window
    // has painted.
    const fs::path picture = home_.path() / "settings.png";
    std::string background;
    EXPECT_TRUE(eventually([&] {
      x("import -window root '" + picture.string() + "'");
      background = pixel(picture, 30 + 350, 40 + 450);
      return background == "srgb(10,200,30)";
    })) << "background: " << background;

    // Zoom by keyboard: Ctrl and + zoom the page of the window that asks for it, and no other.
    for (const char* label : {"top", "zoom"}) {
      x("xdotool windowactivate --sync " + id(label));
      // The key goes where the input focus is, which the window takes in its own time.
      EXPECT_TRUE(eventually([&] { return x("xdotool getwindowfocus") == id(label); }))
          << label << " did not get the focus";
      x("xdotool key ctrl+plus");
    }
    EXPECT_TRUE(eventually([&] {
      report = read_report(report_path("settings"));
      return report.has("width:zoom") && report.has("key:top");
    })) << "the zoomed page did not change its width, or the other page did not get the key";
    if (report.has("width:zoom")) {
      EXPECT_LT(std::stoi(report.checks["width:zoom"].detail), 500);
    }
    EXPECT_EQ(page("zoom").at("width"), 500);
    // The page that does not zoom got the key, after its window would have zoomed on it.
    EXPECT_EQ(report.checks["key:top"].detail, "700") << "a page zoomed without being asked to";
    EXPECT_FALSE(report.has("width:top")) << "a page zoomed without being asked to";

    // What the pages saw, and what the windows were made of.
    EXPECT_EQ(page("ua").at("ua"), "PelmSettingsTest/1.0") << "user agent";
    EXPECT_NE(page("top").at("ua"), "PelmSettingsTest/1.0");
    EXPECT_TRUE(fs::is_directory(home_.path() / "custom-profile" / "data")) << "data directory";
    EXPECT_TRUE(report.has("loaded:noscript"));
    EXPECT_FALSE(report.has("page:noscript")) << "the page's script ran with page scripts off";
    EXPECT_GE(std::stoi(report.checks["proxy_connections"].detail), 1) << "proxy";
    EXPECT_EQ(
        report.checks["windows"].detail,
        R"(["bottom","clear","full","hidden","max","noscript","private","proxied","quiet","top","ua","zoom"])")
        << "a window not created at the start";

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(far_off), 0);
    // The pages' storage is written by the web processes, which end after the app: the next
    // run must find it.
    EXPECT_FALSE(app->group_alive(far_off)) << "a process of the app outlived it";
  }
  ASSERT_EQ(runs.size(), 2u);
  // A persistent profile keeps the page's storage from run to run, a private one does not.
  EXPECT_EQ(runs[0]["hidden"], 1);
  EXPECT_EQ(runs[1]["hidden"], 2);
  EXPECT_EQ(runs[0]["ua"], 1);
  EXPECT_EQ(runs[1]["ua"], 2);
  EXPECT_EQ(runs[0]["private"], 1);
  EXPECT_EQ(runs[1]["private"], 1);
}

}  // namespace
