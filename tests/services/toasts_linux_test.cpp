// Toasts through the notification daemon of the session bus (dunst, started on demand).
#include <libnotify/notify.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/services/run_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Notifications : ::testing::Test {
  // Every Notify call on the bus, as dbus-monitor prints it.
  services_test::Child monitor{{"dbus-monitor", "--session",
                                "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}};
  void SetUp() override {
    ASSERT_TRUE(monitor.wait_for_output("NameAcquired")) << "dbus-monitor: " << monitor.output();
  }
};

bool daemon_takes_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* l = caps; l; l = l->next) markup |= std::string(static_cast<char*>(l->data)) == "body-markup";
  g_list_free_full(caps, g_free);
  return markup;
}

TEST_F(Notifications, TheToastsTwoTextsReachTheDaemon) {
  const std::string mark = services_test::unique_name("mark");
  // Shown from a helper: a click on any toast starts the program that showed it.
  auto shown = services_test::run_process(
      {SERVICES_HELPER, "show-toast", "u-42", "/chat", "one\ntwo <b>x</b> " + mark, "end"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out, "true\n");
  // The daemon gets the heading, then the body as one line with the tag as characters.
  const std::string body = daemon_takes_markup() ? "onetwo &lt;b&gt;x&lt;/b&gt; " + mark
                                                 : "onetwo <b>x</b> " + mark;
  ASSERT_TRUE(monitor.wait_for_output(mark)) << monitor.output();
  const std::string out = monitor.output();
  const std::size_t heading = out.find("string \"Zentrova Pelm\"");
  ASSERT_NE(heading, std::string::npos) << out;
  EXPECT_NE(out.find("string \"" + body + "\"", heading), std::string::npos) << out;
  EXPECT_NE(out.find("string \"art.zentrova.pelm\""), std::string::npos) << "the notifier's id";
  EXPECT_NE(out.find("string \"default\""), std::string::npos) << "a click action";
}

TEST_F(Notifications, AClickStartsTheProgramWithTheLaunchUri) {
  const fs::path log = fs::temp_directory_path() / services_test::unique_name("pelm-launch");
  const std::string mark = services_test::unique_name("click");
  // Toasts shown earlier would be clicked first: clear the screen (the suite holds the daemon).
  services_test::run_process({"dunstctl", "close-all"});
  services_test::Child helper(
      {SERVICES_HELPER, "show-toast", "u-42", "/chat?room=a b", mark, "stay"},
      {"SERVICES_HELPER_LAUNCH_LOG=" + log.string()});
  ASSERT_TRUE(helper.wait_for_output("true")) << helper.output();
  ASSERT_TRUE(monitor.wait_for_output(mark)) << monitor.output();
  // The daemon shows a toast in its own time: wait until it is on the screen (the only one
  // there), then click it once, as a user would.
  const auto until = std::chrono::steady_clock::now() + services_test::kLongWait;
  std::string displayed;
  while ((displayed = services_test::run_process({"dunstctl", "count", "displayed"}).out) ==
             "0\n" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(displayed, "1\n") << "the daemon did not show the toast";
  ASSERT_EQ(services_test::run_process({"dunstctl", "action", "0"}).status, 0);
  ASSERT_TRUE(test_support::wait_for_file(log, services_test::kLongWait))
      << "the click started nothing";
  const std::string launched = test_support::read_file(log);
  fs::remove(log);
  EXPECT_EQ(launched, "zentrova-pelm://notification?user=u-42&route=%2Fchat%3Froom%3Da+b\n");
}

TEST(NotificationsWithoutDaemon, ShowFailsWithTheFixedText) {
  // A bus that cannot be reached stands for a system without a notification service.
  auto r = services_test::run_process({SERVICES_HELPER, "show-toast", "u", "/", "b", "end"},
                                      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot display Windows notification\n");
}

}  // namespace
