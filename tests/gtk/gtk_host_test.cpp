// The GTK host end to end: the test app runs on the real host under a display of its own and
// reports what it saw; these tests start it, drive what the app cannot (signals, restarts), and
// check its reports, its exit code, its processes and a picture of its window.
#include "tests/gtk/session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace gtk_e2e;
using namespace std::chrono_literals;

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
    auto code = app->wait(60s);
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
      "decorations_on", "decorations_off", "drag_without_a_press_fails",
      "drag_starts_on_a_press", "drag_moves_the_window", "drag_after_the_release_fails", "exit_requested", "window_state_at_exit",
  });
}

TEST_F(GtkHost, TrayReportsButtonsAndStatesAndMenuItems) {
  start_display({.window_manager = true, .tray = true});
  Report report = run("tray", 5);
  expect_passed(report, {
      "tray_left_click", "tray_left_click_opens_no_menu", "tray_right_click_menu_first_item",
      "tray_middle_click", "tray_double_click", "tray_menu_last_item", "exit_requested",
  });
}

TEST_F(GtkHost, ClosingWindowsEndsTheirWebProcessesAndTheLastOneTheApp) {
  start_display({});
  auto app = launch("close");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->wait(30s), 0);
  EXPECT_FALSE(app->group_alive(3s)) << "a process of the app outlived it";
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
    for (int i = 0; i < 300 && !report.has("storage_count"); ++i) {
      std::this_thread::sleep_for(50ms);
      report = read_report(report_path("hidden"));
    }
    ASSERT_TRUE(report.has("storage_count")) << "the hidden page did not run";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(20s), 0);
    // The web view's storage is written by its own process, which ends after the app.
    EXPECT_FALSE(app->group_alive(5s)) << "a process of the app outlived it";
    report = read_report(report_path("hidden"));
    expect_passed(report, {"hidden_window_loads_its_page", "storage_count", "exit_requested",
                           "window_state_at_exit"});
    EXPECT_EQ(report.checks["storage_count"].detail, count);
    EXPECT_EQ(report.checks["exit_requested"].detail, "null") << "the system's request has no code";
  }
  EXPECT_TRUE(fs::is_directory(home_.path() / "data" / "art.test.trellis.gtk" / "webview" / "data"));
}

}  // namespace
