// The start-up: launch flags, the process's arguments, the plugins in their order with their
// settings, the context thread, and the failures that end the start.
#include <gtest/gtest.h>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "src/lib/context_thread.h"
#include "src/lib/plugins.h"
#include "tests/lib/lib_fixture.h"

// Passed to posix_spawn so the helper inherits this process's environment.
extern char** environ;

namespace {

using namespace lib_test;

// has_flag accepts only an argument equal to the flag byte for byte: a change of case, blanks
// around it, a value after =, extra letters and a trailing NUL all miss. The program path at index
// 0 counts like any other argument, and an empty list has no flag.
TEST(LaunchFlags, OnlyTheWholeArgumentByteForByteCounts) {
  const std::string smoke = "--smoke-test";
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{"/p"}, false},
      {{"/p", "--smoke-test"}, true},
      {{"/p", "--Smoke-Test"}, false},
      {{"/p", "--SMOKE-TEST"}, false},
      {{"/p", "--smoke-test=1"}, false},
      {{"/p", "--smoke-test "}, false},
      {{"/p", " --smoke-test"}, false},
      {{"/p", "x--smoke-test"}, false},
      {{"/p", "--smoke-tests"}, false},
      {{"/p", "--smoke-test", "--smoke-test"}, true},
      {{"/p", "--autostart", "--smoke-test"}, true},
      {{"/p", std::string("--smoke-test\0", 13)}, false},
      {{"--smoke-test"}, true},  // as the program path
      {{}, false},
  };
  for (const auto& [args, expected] : rows) {
    std::string row;
    // Brackets show each argument's bounds, so blanks and empty arguments are visible in a
    // failure.
    for (const auto& a : args) row += "[" + a + "]";
    EXPECT_EQ(lib::has_flag(args, smoke), expected) << row;
  }
}

// Mirrors the helper's output, two lowercase hexadecimal digits per byte, so the comparison stays
// exact for bytes that are not text.
std::string hex(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Spawns the helper with an arbitrary first entry in its argv and compares its hex dump with the
// arguments given. Empty strings, blanks, invalid UTF-8 and multi-byte characters must all arrive
// unchanged.
TEST(LaunchFlags, TheProcessArgumentsArriveByteExactWithTheProgramPathFirst) {
  std::vector<std::string> args = {"/any/name the system was told",
                                   "--smoke-test",
                                   "",
                                   " spaced out ",
                                   "\xff\xfe not text",
                                   "ünïcode",
                                   "--autostart=1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // The helper's stdout is sent into this pipe.
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child drops its copy of the read end, which it never uses.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, LIB_ARGS_HELPER, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read returns 0 once the helper exits; otherwise the
  // loop would wait on its own descriptor.
  close(out[1]);
  std::string printed;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A nonzero or signal exit could leave `printed` incomplete, so the exit is checked before the
  // comparison.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (const auto& a : args) expected += hex(a) + "\n";
  EXPECT_EQ(printed, expected);
}

// The order of registration. In smoke-test mode single-instance, the first entry, is left out and
// the rest keep their order.
TEST(Assembly, PluginsInTheirOrderInBothModes) {
  const std::vector<std::string> all = {"single-instance", "notification", "opener", "deep-link",
                                        "window-state",    "updater",      "process"};
  for (bool smoke : {false, true}) {
    LibApp app(smoke ? std::vector<std::string>{"--smoke-test"} : std::vector<std::string>{});
    trellis::Builder builder;
    lib::register_plugins(builder, *app.env, app.plugins);
    std::vector<std::string> expected(all.begin() + (smoke ? 1 : 0), all.end());
    EXPECT_EQ(builder.plugin_names(), expected) << smoke;
  }
}

// The window-state file by the mode, holding size, position, maximised and full screen only.
TEST(Assembly, WindowStateFileAndItsPartsByTheMode) {
  // Each mode writes its own state file and leaves the other mode's file absent.
  for (bool smoke : {false, true}) {
    LibApp app(smoke ? std::vector<std::string>{"--smoke-test"} : std::vector<std::string>{});
    // Exiting at once still saves the window state that the checks below read.
    app.run([](HeadlessHost& h) { h.request_exit(0); });
    const fs::path used =
        app.app_data() / (smoke ? ".window-state-smoke.json" : ".window-state.json");
    const fs::path other =
        app.app_data() / (smoke ? ".window-state.json" : ".window-state-smoke.json");
    ASSERT_TRUE(fs::exists(used)) << smoke;
    EXPECT_FALSE(fs::exists(other)) << smoke;
    json::value saved = json::parse(test_support::read_file(used));
    const json::object& main = saved.at("main").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : main) keys.emplace_back(kv.key());
    // Sorted so the check does not depend on the order in which the keys were written.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"fullscreen", "height", "maximized", "width", "x", "y"}))
        << smoke;
  }
}

// A saved visibility or frame is not applied: only the selected parts come back.
TEST(Assembly, TheWindowStateIsRestoredButNotItsVisibilityOrFrame) {
  // The saved file sets visible false and decorated true, but the window must come up visible and
  // undecorated, so those two values are not taken from the file.
  LibApp app;
  fs::create_directories(app.app_data());
  test_support::write_file(app.app_data() / ".window-state.json",
                           R"({"main":{"width":1500,"height":990,"x":40,"y":30,"maximized":true,)"
                           R"("fullscreen":false,"visible":false,"decorated":true}})");
  app.run([](HeadlessHost& h) {
    const auto& state = h.window("main")->state;
    EXPECT_EQ(state.inner_size, (trellis::Size{1500, 990}));
    EXPECT_EQ(state.outer_position, (trellis::Position{40, 30}));
    EXPECT_TRUE(state.maximized);
    EXPECT_TRUE(state.visible);
    EXPECT_FALSE(state.decorated);
    h.request_exit(0);
  });
}

TEST(Assembly, TheContextThreadHasAnEightMebibyteStackAndItsName) {
  std::size_t stack = 0;
  // Sixteen bytes hold the longest Linux thread name: fifteen characters plus the NUL.
  char name[16] = {};
  bool other_thread = false;
  const auto caller = pthread_self();
  // An ASSERT inside the lambda returns from the lambda only; the checks after run_on_thread then
  // see the values still at their defaults.
  auto r = lib::run_on_thread(lib::kContextThreadStackSize, lib::kContextThreadName, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    // Named before the body runs.
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(r) << r.error();
  // 8 × 1024 × 1024 bytes.
  EXPECT_EQ(stack, 8'388'608u);
  EXPECT_TRUE(other_thread);
  EXPECT_STREQ(name, "pelm-context");
}

// The start-up itself builds its context there, not on the main thread.
TEST(Assembly, TheContextIsBuiltOnTheContextThread) {
  LibApp app;
  std::size_t stack = 0;
  std::optional<pthread_t> builder;
  // The hook runs where the start-up builds its context, and records that thread and its stack
  // size.
  app.on_context_thread = [&] {
    pthread_attr_t attr;
    // If the attributes cannot be read, `stack` stays 0 and the size check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    builder = pthread_self();
  };
  const pthread_t main_thread = pthread_self();
  bool window = false;
  app.run([&](HeadlessHost& h) {
    window = h.window("main") != nullptr;  // the context reached the application
    h.request_exit(0);
  });
  ASSERT_TRUE(builder);
  EXPECT_FALSE(pthread_equal(*builder, main_thread));
  EXPECT_EQ(stack, lib::kContextThreadStackSize);
  EXPECT_TRUE(window);
}

// A stack of 2^62 bytes cannot be reserved, so the thread is never created and the body never
// runs; the message must carry the system's error in the "(os error N)" form.
TEST(Assembly, AThreadThatCannotStartReportsTheSystemsError) {
  bool ran = false;
  auto r = lib::run_on_thread(std::size_t{1} << 62, "too-big", [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// Each start_ function is meant to end the process with the start-failure message, so it runs only
// inside EXPECT_DEATH below.
void start_without_a_display() {
  LibApp app;
  lib::RunOptions options;
  options.env = app.env;
  options.assets = [] { return context::AssetTable(); };
  // The host factory fails, so the start stops before any window exists.
  options.make_host = []() -> base::Result<std::shared_ptr<trellis::Host>, std::string> {
    return base::unexpected(std::string("cannot open the display"));
  };
  lib::run_with(std::move(options));
}

void start_with_a_broken_guard() {
  LibApp app;
  // A folder that does not exist makes the single-instance plugin fail when it initialises.
  app.plugins.instance_dir = app.root() / "missing";
  app.run([](HeadlessHost& h) { h.request_exit(0); });
}

void start_where_the_profile_cannot_be_set_up() {
  LibApp app;
  // The headless host fails to prepare with a message shaped like the GTK host's profile error,
  // which must reach the output unchanged.
  app.prepare = [](HeadlessHost& h) {
    h.fail_prepare("window `main`: the web view profile folder `/x` cannot be set up: denied");
  };
  app.run([](HeadlessHost& h) { h.request_exit(0); });
}

// Each pattern is anchored with ^, so the message must begin the dying process's stderr; the last
// one matches only the prefix because the plugin's own error text follows it.
TEST(Assembly, AFailedBuildEndsTheStartWithTheFrameworksError) {
  EXPECT_DEATH(start_without_a_display(),
               "^Zentrova Pelm failed to start: cannot open the display\n");
  EXPECT_DEATH(start_where_the_profile_cannot_be_set_up(),
               "^Zentrova Pelm failed to start: window `main`: the web view profile folder `/x` "
               "cannot be set up: denied\n");
  EXPECT_DEATH(start_with_a_broken_guard(),
               "^Zentrova Pelm failed to start: plugin `single-instance` failed to initialize: ");
}

}  // namespace

namespace {

// Only a development build loads the page from the development server and lets its origin in,
// as far as the own origin goes and no further.
TEST(Assembly, TheDevelopmentServerIsOwnInADevelopmentBuildOnly) {
  // A release build loads its page from the app's own scheme; a development build loads it from
  // the development server, whose exact origin alone passes.
  for (auto kind : {context::BuildKind::release, context::BuildKind::development}) {
    const bool dev = kind == context::BuildKind::development;
    SCOPED_TRACE(dev ? "development build" : "release build");
    LibApp app;
    app.build_kind = kind;
    app.run([&](HeadlessHost& h) {
      EXPECT_EQ(h.window("main")->init.url,
                dev ? "http://127.0.0.1:1420/" : "trellis://localhost/index.html");
      // Scheme, host and port must all match: a neighbouring port, the name localhost instead of
      // the address, and ws instead of http are refused even in a development build.
      struct Row {
        const char* origin;
        bool passes;
      } rows[] = {
          {"http://127.0.0.1:1420", dev},
          {"http://127.0.0.1:1421", false},
          {"http://localhost:1420", false},
          {"ws://127.0.0.1:1420", false},
      };
      for (const Row& row : rows) {
        // One command of the app's own and one plugin command, so both kinds of check are shown to
        // follow the origin.
        for (const char* command : {"launched_hidden", "plugin:app|version"}) {
          Call c;
          c.origin = row.origin;
          c.command = command;
          Answer a = h.invoke(c);
          EXPECT_EQ(a.ok, row.passes) << command << " from " << row.origin << ": " << a.error();
        }
      }
      h.request_exit(0);
    });
  }
}

// The application hands the context's grant to the framework's gate: its own commands pass from
// its own pages only, plugin commands only as granted, the opener's within its scope.
TEST(Assembly, TheGateAppliesTheMainWindowsGrant) {
  LibApp app;
  std::vector<std::string> opened;
  // Records the URL instead of opening it, so the test sees which URLs got past the gate.
  app.plugins.opener.launch_uri = [&](const std::string& uri) -> trellis::plugins::OpenStatus {
    opened.push_back(uri);
    return {};
  };
  app.run([&](HeadlessHost& h) {
    auto from = [&](std::optional<std::string> origin, std::string command,
                    json::value args = json::object()) {
      Call c;
      c.origin = std::move(origin);
      c.command = std::move(command);
      c.args = std::move(args);
      return h.invoke(c);
    };
    const std::string other = "https://zentrova.art";
    struct Row {
      // An empty origin means the call comes from the app's own page.
      std::optional<std::string> origin;
      std::string command;
      json::value args;
      bool passes;
    } rows[] = {
        {{}, "launched_hidden", json::object(), true},
        {other, "launched_hidden", json::object(), false},
        {{}, "plugin:app|version", json::object(), true},
        {other, "plugin:app|version", json::object(), false},
        {{}, "plugin:window|set_size", {{"label", "main"}}, false},
        {{}, "plugin:deep-link|register", {{"protocol", "x"}}, false},
        {{}, "plugin:process|exit", {{"code", 0}}, false},
        {{}, "plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}}, false},
        {{}, "plugin:App|version", json::object(), false},
        {{}, "plugin:app |version", json::object(), false},
    };
    // Plugin commands outside the grant are refused even from the own origin, and names must match
    // exactly: a different case or a blank inside the name is refused too.
    for (const auto& row : rows) {
      Answer a = from(row.origin, row.command, row.args);
      const std::string where = row.command + " from " + row.origin.value_or("own origin");
      if (row.passes) {
        EXPECT_TRUE(a.ok) << where << ": " << a.error();
      } else {
        EXPECT_FALSE(a.ok) << where;
        // Only plugin commands are checked for the gate's exact message; the app's own commands
        // refused for their origin may word it otherwise.
        if (row.command.rfind("plugin:", 0) == 0) {
          EXPECT_EQ(a.error(), "Command " + row.command + " not allowed by ACL") << where;
        }
      }
    }
    // A granted command returns its handler's value, here the version string.
    EXPECT_EQ(from({}, "plugin:app|version").value, json::value("1.16.1"));

    // The opener's scope lets https, http and mailto URLs through and refuses tel, file and the
    // remaining custom scheme.
    for (const auto& [url, allowed] :
         std::vector<std::pair<std::string, bool>>{{"https://zentrova.art/help", true},
                                                   {"http://example.com/", true},
                                                   {"mailto:help@zentrova.art", true},
                                                   {"tel:+8225550100", false},
                                                   {"file:///etc/passwd", false},
                                                   {"zentrova-pelm://notification", false}}) {
      Answer a = from({}, "plugin:opener|open_url", {{"url", url}});
      EXPECT_EQ(a.ok, allowed) << url << ": " << a.error();
    }
    h.request_exit(0);
  });
  // Refused URLs never reach launch_uri, and the allowed ones arrive in the order they were asked
  // for.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://zentrova.art/help", "http://example.com/",
                                              "mailto:help@zentrova.art"}));
}

}  // namespace
