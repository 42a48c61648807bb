// The notifications plugin and the opener against the real desktop services of the test session:
// the notification daemon on the session bus, a file manager that owns
// org.freedesktop.FileManager1 on it, and GIO's default handlers from private XDG folders.
// The suite runs alone: it owns the file manager's bus name and shows notifications.
#include "child_process.h"
#include "plugin_test_util.h"

#include "tests/support/temp_dir.h"
#include "trellis/plugins/notification.h"
#include "trellis/plugins/opener.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace plugins_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string unique(const std::string& prefix) {
  return prefix + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(Desktop, ANotificationReachesTheNotificationService) {
  ChildProcess monitor({"/usr/bin/dbus-monitor", "--session",
                        "type='method_call',interface='org.freedesktop.Notifications',"
                        "member='Notify'"});
  ASSERT_TRUE(monitor.wait_for_output("NameAcquired", kLongWait)) << monitor.output();
  const std::string mark = unique("body");
  Fixture f;
  f.builder.plugin(trellis::plugins::make_notification());
  trellis::App app = f.build(granting({"plugin:notification|notify"}));
  f.run(app, [&](HeadlessHost& h) {
    Answer a = call(h, "plugin:notification|notify",
                    {{"options", {{"title", "Trellis title"}, {"body", mark}}}});
    EXPECT_TRUE(a.ok) << a.error();
    h.request_exit(0);
  });
  ASSERT_TRUE(monitor.wait_for_output(mark, kLongWait)) << monitor.output();
  const std::string& out = monitor.output();
  EXPECT_THAT(out, HasSubstr("string \"art.test.trellis\"")) << "the application's name";
  EXPECT_THAT(out, HasSubstr("string \"Trellis title\""));
}

// A file manager on the session bus that records what it is asked to show.
class FileManager {
 public:
  FileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLongWait, [&] { return state_ != State::starting; });
  }
  ~FileManager() {
    if (loop_) {
      g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    thread_.join();
  }
  bool owns_name() {
    std::lock_guard lock(mutex_);
    return state_ == State::owner;
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  enum class State { starting, owner, failed };

  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
      "</method></interface></node>";

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    info_ = info;
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1",
                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, on_name, on_lost,
                                 this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void set(State s) {
    std::lock_guard lock(mutex_);
    state_ = s;
    changed_.notify_all();
  }

  static void on_bus(GDBusConnection* bus, const gchar*, gpointer self_ptr) {
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    auto* self = static_cast<FileManager*>(self_ptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                      self->info_->interfaces[0], &vtable, self, nullptr,
                                      nullptr);
  }
  static void on_name(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FileManager*>(self)->set(State::owner);
  }
  static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FileManager*>(self)->set(State::failed);
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FileManager*>(self_ptr);
    std::vector<std::string> uris;
    if (std::string(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
      uris.push_back(std::string("startup:") + startup);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(uris));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::vector<std::vector<std::string>> calls_;
};

TEST(Desktop, RevealShowsTheFileSelectedThroughTheFileManagerInterface) {
  test_support::TempDir dir;
  fs::path file = dir.path() / "보고서 1.pdf";
  test_support::write_file(file, "%PDF");
  FileManager manager;
  ASSERT_TRUE(manager.owns_name()) << "another program owns org.freedesktop.FileManager1";
  int launched = 0;
  trellis::plugins::OpenerSettings settings;
  settings.launch_uri = [&](const std::string&) -> trellis::plugins::OpenStatus {
    ++launched;
    return {};
  };
  trellis::plugins::Opener opener(settings);
  auto shown = opener.reveal(file);
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_THAT(manager.calls(),
              ElementsAre(ElementsAre("file://" + dir.path().string() +
                                          "/%EB%B3%B4%EA%B3%A0%EC%84%9C%201.pdf",
                                      "startup:")));
  EXPECT_EQ(launched, 0);
}

TEST(Desktop, WithoutAFileManagerRevealOpensTheFolder) {
  test_support::TempDir dir;
  fs::path file = dir.path() / "a.txt";
  test_support::write_file(file, "a");
  std::vector<std::string> launched;
  trellis::plugins::OpenerSettings settings;
  settings.launch_uri = [&](const std::string& uri) -> trellis::plugins::OpenStatus {
    launched.push_back(uri);
    return {};
  };
  trellis::plugins::Opener opener(settings);
  ASSERT_TRUE(opener.reveal(file).ok());
  EXPECT_THAT(launched, ElementsAre("file://" + dir.path().string()));
}

TEST(Desktop, OpenUrlUsesTheUsersDefaultHandler) {
  // GLib reads the XDG folders once, at first use: point them at private ones before that.
  test_support::TempDir data, config, out;
  test_support::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  test_support::ScopedEnv config_home("XDG_CONFIG_HOME", config.path().string());
  fs::path handler = out.path() / "handler.sh";
  test_support::write_file(handler,
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.log\"\n");
  ::chmod(handler.c_str(), 0755);
  fs::create_directories(data.path() / "applications");
  test_support::write_file(data.path() / "applications" / "trellis-test-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                               handler.string() +
                               " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n"
                               "NoDisplay=true\n");
  test_support::write_file(config.path() / "mimeapps.list",
                           "[Default Applications]\n"
                           "x-scheme-handler/https=trellis-test-browser.desktop\n"
                           "x-scheme-handler/mailto=trellis-test-browser.desktop\n");

  Fixture f;
  f.builder.plugin(trellis::plugins::make_opener());
  auto c = granting({});
  c.grant.granted["plugin:opener|open_url"] = {trellis_test::for_window("main", 3)};
  c.grant.command_scopes[3] = {{json::value{{"url", "https://*"}}, json::value{{"url", "mailto:*"}}},
                               {}};
  trellis::App app = f.build(std::move(c));
  const fs::path log = out.path() / "handler.sh.log";
  f.run(app, [&](HeadlessHost& h) {
    Answer a = call(h, "plugin:opener|open_url", {{"url", "https://example.com/a b?q=1"}});
    EXPECT_TRUE(a.ok) << a.error();
    h.request_exit(0);
  });
  ASSERT_TRUE(test_support::wait_for_file(log, kLongWait)) << "the default handler was not started";
  EXPECT_EQ(test_support::read_file(log), "https://example.com/a%20b?q=1\n");
}

}  // namespace
}  // namespace plugins_test
