// Toasts through the notification daemon of the session bus (dunst, started on demand).
#include <libnotify/notify.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/services/run_process.h"

namespace {

namespace fs = std::filesystem;

struct Notifications : ::testing::Test {
  // Every Notify call on the bus, as dbus-monitor prints it.
  services_test::Child monitor{{"dbus-monitor", "--session",
                                "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}};
  void SetUp() override {
    ASSERT_TRUE(monitor.wait_for_output("NameAcquired", 10)) << "dbus-monitor: " << monitor.output();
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
      {SERVICES_HELPER, "show-toast", "u-42", "/chat", "one\ntwo <b>x</b> " + mark, "0"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out, "true\n");
  // The daemon gets the heading, then the body as one line with the tag as characters.
  const std::string body = daemon_takes_markup() ? "onetwo &lt;b&gt;x&lt;/b&gt; " + mark
                                                 : "onetwo <b>x</b> " + mark;
  ASSERT_TRUE(monitor.wait_for_output(mark, 10)) << monitor.output();
  const std::string& out = monitor.output();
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
  services_test::Child helper({SERVICES_HELPER, "show-toast", "u-42", "/chat?room=a b", mark, "15"},
                              {"SERVICES_HELPER_LAUNCH_LOG=" + log.string()});
  ASSERT_TRUE(helper.wait_for_output("true", 10)) << helper.output();
  ASSERT_TRUE(monitor.wait_for_output(mark, 10)) << monitor.output();
  // Give dunst a moment to display it, then invoke its default action as a click would.
  std::string launched;
  for (int attempt = 0; attempt < 50 && launched.empty(); ++attempt) {
    services_test::run_process({"dunstctl", "action", "0"});
    services_test::Child pause({"sleep", "0.1"});
    pause.wait(2);
    std::ifstream in(log);
    std::getline(in, launched);
  }
  fs::remove(log);
  EXPECT_EQ(launched, "zentrova-pelm://notification?user=u-42&route=%2Fchat%3Froom%3Da+b");
}

TEST(NotificationsWithoutDaemon, ShowFailsWithTheFixedText) {
  // A bus that cannot be reached stands for a system without a notification service.
  auto r = services_test::run_process({SERVICES_HELPER, "show-toast", "u", "/", "b", "0"},
                                      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot display Windows notification\n");
}

}  // namespace
