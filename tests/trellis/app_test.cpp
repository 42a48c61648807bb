// Builder, plugins, run events, windows at the ready event, setup, exit, states, second launches.
#include "harness.h"

#include "trellis/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace trellis_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Keeps only the entries that start with one of the prefixes.
std::vector<std::string> only(const std::vector<std::string>& log,
                              std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  for (const auto& l : log) {
    for (auto p : prefixes) {
      // rfind at position 0 is a prefix test, so "state:window:main" passes for "state:window";
      // the break pushes an entry that matches two prefixes only once.
      if (l.rfind(p, 0) == 0) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}

TEST(Builder, KeepsRegistrationOrderAndReplacesByNameInPlace) {
  Fixture f;
  f.add_plugin("guard");
  f.add_plugin("notes");
  // A second add with a name already registered replaces the first in its slot instead of
  // appending, so plugin_names stays guard, notes.
  auto& second_guard = f.add_plugin("guard");
  second_guard.on_init = [&](trellis::App&, const json::value*) {
    f.log.push_back("second guard ran");
    return base::Result<void, std::string>{};
  };
  EXPECT_THAT(f.builder.plugin_names(), ElementsAre("guard", "notes"));
  trellis::App app = f.build();
  // One "guard" initialised (the replacement), before "notes".
  EXPECT_THAT(f.log, ElementsAre("guard:init", "second guard ran", "notes:init"));
}

// The settings reach the plugin whose name keys them and show after "init:" in its log entry;
// "plain" has no entry and logs no settings.
TEST(Builder, HandsEachPluginItsSettings) {
  Fixture f;
  f.add_plugin("deep-link");
  f.add_plugin("plain");
  auto config = make_config();
  config.plugin_settings["deep-link"] = json::parse(R"({"desktop":{"schemes":["x-test"]}})");
  trellis::App app = f.build(std::move(config));
  EXPECT_THAT(f.log, ElementsAre(R"(deep-link:init:{"desktop":{"schemes":["x-test"]}})",
                                 "plain:init"));
}

// The error names the failing plugin in backticks and carries its own message; "second" never
// initialises, since the log holds a single entry.
TEST(Builder, PluginFailureFailsTheBuildAndStopsLaterPlugins) {
  Fixture f;
  f.add_plugin("first").on_init = [](trellis::App&, const json::value*) {
    return base::Result<void, std::string>(base::unexpected(std::string("socket busy")));
  };
  f.add_plugin("second");
  auto app = f.builder.build(make_config(), f.host);
  ASSERT_FALSE(app.ok());
  EXPECT_THAT(app.error(), HasSubstr("`first`"));
  EXPECT_THAT(app.error(), HasSubstr("socket busy"));
  EXPECT_THAT(f.log, ElementsAre("first:init"));
}

TEST(Builder, PluginThatEndsTheProcessStopsTheBuild) {
  // A second launch: the guard hands over and ends the process with 0 before the others start.
  Fixture f;
  // Ending the process from inside init fails the build even though the hook itself returned
  // success, and the host records the exit code 0.
  f.add_plugin("guard").on_init = [](trellis::App& app, const json::value*) {
    app.exit_process(0);
    return base::Result<void, std::string>{};
  };
  f.add_plugin("later");
  auto app = f.builder.build(make_config(), f.host);
  EXPECT_FALSE(app.ok());
  EXPECT_EQ(f.host->process_exit_code(), 0);
  EXPECT_THAT(f.log, ElementsAre("guard:init"));
}

TEST(Builder, PreparesTheHostAfterThePluginsWithTheProfileFolder) {
  Fixture f;
  f.add_plugin("first");
  // The profile folder is local app data joined with the identifier from make_config and
  // "webview": "/data/local" gives "/data/local/art.test.trellis/webview".
  f.host->set_known_folder(trellis::KnownFolder::local_app_data, fs::path("/data/local"));
  auto config = make_config();
  config.windows[0].incognito = true;
  // Each window's settings, incognito here, are handed to the host when it prepares; the window
  // itself is created only once the loop runs.
  auto app = f.builder.build(config, f.host);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(f.host->prepared());
  EXPECT_EQ(f.host->prepared()->profile_dir.value(),
            fs::path("/data/local/art.test.trellis/webview"));
  ASSERT_EQ(f.host->prepared()->windows.size(), 1u);
  EXPECT_TRUE(f.host->prepared()->windows[0].incognito);
  // Nothing of a window exists before the loop runs.
  EXPECT_EQ(f.host->window("main"), nullptr);
}

TEST(Builder, AHostThatCannotPrepareFailsTheBuildAfterThePlugins) {
  // A later launch has handed over in the guard's start before the host touches the profile.
  Fixture f;
  f.add_plugin("guard");
  // The host's prepare error becomes the build's error unchanged, and it comes after the plugins,
  // whose init still ran.
  f.host->fail_prepare("window `main`: content protection is not available");
  auto app = f.builder.build(make_config(), f.host);
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "window `main`: content protection is not available");
  EXPECT_THAT(f.log, ElementsAre("guard:init"));
}

TEST(Builder, ADevelopmentServerMustBeAnHttpUrl) {
  const std::pair<const char*, bool> rows[] = {
      {"http://127.0.0.1:1420/", true},
      {"https://dev.example:8443/app/", true},
      {"ftp://127.0.0.1:1420/", false},
      {"trellis://localhost/", false},
      {"127.0.0.1:1420", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& [url, ok] : rows) {
    // A fresh fixture per row keeps one row's builder and host from affecting the next.
    Fixture f;
    auto config = make_config();
    config.dev_url = url;
    auto app = f.builder.build(std::move(config), f.host);
    EXPECT_EQ(app.ok(), ok) << url;
    if (!ok) {
      EXPECT_EQ(app.error(),
                std::string("the development server `") + url + "` is not an http or https URL");
    }
  }
}

TEST(Builder, RefusesWindowsWithoutOrWithRepeatedLabels) {
  // One window with an empty label and two windows sharing "main" are each refused; the streamed
  // size tells which row failed.
  for (auto labels : {std::vector<std::string>{""}, std::vector<std::string>{"main", "main"}}) {
    Fixture f;
    auto config = make_config();
    config.windows.clear();
    for (const auto& l : labels) {
      trellis::WindowConfig w;
      w.label = l;
      config.windows.push_back(w);
    }
    EXPECT_FALSE(f.builder.build(std::move(config), f.host).ok()) << labels.size();
  }
}

TEST(Builder, DrawsA32ByteKeyPerLaunch) {
  trellis::Builder a, b;
  // The key is 32 bytes written as 64 lowercase hex digits, and two builders draw different keys.
  EXPECT_EQ(a.invoke_key().size(), 64u);
  EXPECT_EQ(a.invoke_key().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.invoke_key(), b.invoke_key());
}

TEST(Run, ReadyCreatesWindowsThenPluginsSeeThemThenSetupThenReady) {
  Fixture f;
  f.add_plugin("state").script = "/*state plugin*/";
  // Setup already finds the main window, so windows exist before it runs.
  f.builder.setup([&](trellis::App& app) {
    f.log.push_back("setup");
    EXPECT_TRUE(app.get_webview_window("main").has_value());
    return base::Result<void, std::string>{};
  });
  trellis::App app = f.build();
  int code = f.run(app, [&](HeadlessHost& h) {
    const auto* main = h.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->state.visible);  // configured hidden
    EXPECT_EQ(main->state.inner_size, (trellis::Size{1440, 940}));
    EXPECT_EQ(main->init.url, "trellis://localhost/index.html");
    // The page script carries the invoke key, the own origin in quotes and each plugin's script,
    // here the "state" one.
    EXPECT_THAT(main->init.page_script, HasSubstr(f.builder.invoke_key()));
    EXPECT_THAT(main->init.page_script, HasSubstr("\"trellis://localhost\""));
    EXPECT_THAT(main->init.page_script, HasSubstr("/*state plugin*/"));
    h.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  // The expected order: the plugin's window event, setup, the plugin's ready, then the callback's
  // ready.
  EXPECT_THAT(only(f.log, {"state:window", "setup", "state:ready", "callback:ready"}),
              ElementsAre("state:window:main", "setup", "state:ready", "callback:ready"));
}

TEST(Run, EventsReachPluginsInOrderThenTheCallback) {
  Fixture f;
  f.add_plugin("one");
  f.add_plugin("two");
  trellis::App app = f.build();
  // Each event goes to the plugins in registration order and then to the run callback; app.exit(3)
  // yields an exit request with code 3 before the exit itself.
  int code = f.run(app, [&](HeadlessHost&) { app.exit(3); });
  EXPECT_EQ(code, 3);
  EXPECT_THAT(only(f.log, {"one:exit", "two:exit", "callback:exit", "one:ready", "two:ready",
                           "callback:ready"}),
              ElementsAre("one:ready", "two:ready", "callback:ready", "one:exit-requested:3",
                          "two:exit-requested:3", "callback:exit-requested:3", "one:exit",
                          "two:exit", "callback:exit"));
}

TEST(Run, FirstExitRequestDecidesTheCode) {
  Fixture f;
  trellis::App app = f.build();
  int code = f.run(app, [&](HeadlessHost&) {
    // A later request does not overwrite the code: 4 wins over 9.
    app.exit(4);
    app.exit(9);
  });
  EXPECT_EQ(code, 4);
}

TEST(Run, LastWindowGoneEndsWithZero) {
  Fixture f;
  trellis::App app = f.build(with_windows({"second"}));
  int code = f.run(app, [&](HeadlessHost& h) {
    // Closing one of two windows keeps the loop running; closing the last one through its handle
    // leads to an exit request with no code and a run result of 0.
    h.close_window("second");
    EXPECT_TRUE(h.running()) << "one window is left";
    EXPECT_FALSE(app.get_webview_window("second").has_value());
    auto main = app.get_webview_window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->close().ok());  // the page's own close button
    // The close goes through the loop, so the driver pumps until the host has stopped.
    h.pump_until([&] { return !h.running(); });
  });
  EXPECT_EQ(code, 0);
  // Only "second" logs close-requested; "main", closed through its handle, logs just destroyed.
  EXPECT_THAT(only(f.log, {"callback:window", "callback:exit"}),
              ElementsAre("callback:window:second:close-requested", "callback:window:second:destroyed",
                          "callback:window:main:destroyed", "callback:exit-requested:none",
                          "callback:exit"));
}

TEST(Run, AWindowNotCreatedAtTheStartIsLeftOut) {
  Fixture f;
  f.add_plugin("watch");
  auto config = with_windows({"later"});
  // A window with create turned off gets no host window, no window event and no place in
  // webview_windows.
  config.windows[1].create = false;
  trellis::App app = f.build(std::move(config));
  f.run(app, [&](HeadlessHost& h) {
    EXPECT_NE(h.window("main"), nullptr);
    EXPECT_EQ(h.window("later"), nullptr);
    EXPECT_EQ(app.webview_windows().size(), 1u);
    h.request_exit(0);
  });
  EXPECT_THAT(only(f.log, {"watch:window"}), ElementsAre("watch:window:main"));
}

TEST(Run, ADevelopmentServerServesTheOwnPagesAndItsOriginIsOwn) {
  struct Row {
    std::optional<std::string> dev_url;
    std::string page;
    std::string url;
  } rows[] = {
      {std::nullopt, "index.html", "trellis://localhost/index.html"},
      {std::nullopt, "/settings.html", "trellis://localhost/settings.html"},
      {std::nullopt, "https://example.org/", "https://example.org/"},
      {"http://127.0.0.1:1420/", "index.html", "http://127.0.0.1:1420/"},
      {"http://127.0.0.1:1420/", "", "http://127.0.0.1:1420/"},
      {"http://127.0.0.1:1420/", "settings.html", "http://127.0.0.1:1420/settings.html"},
      {"http://127.0.0.1:1420/", "https://example.org/", "https://example.org/"},
  };
  for (const auto& row : rows) {
    // Failures name the row, with "release" standing for no development server.
    SCOPED_TRACE(row.dev_url.value_or("release") + " " + row.page);
    Fixture f;
    auto config = make_config();
    config.dev_url = row.dev_url;
    config.windows[0].url = row.page;
    trellis::App app = f.build(std::move(config));
    f.run(app, [&](HeadlessHost& h) {
      const trellis::WindowInit& init = h.window("main")->init;
      EXPECT_EQ(init.url, row.url);
      if (row.dev_url) {
        // The server's origin, without its trailing slash, joins the own origins, and a page
        // policy is set only in this case.
        EXPECT_THAT(init.own_origins, ElementsAre("trellis://localhost", "http://127.0.0.1:1420"));
        // The same policy, with the own origin that answers the pages' calls.
        EXPECT_EQ(init.page_policy,
                  "default-src 'self'; script-src 'self'; connect-src 'self' trellis://localhost");
      } else {
        EXPECT_THAT(init.own_origins, ElementsAre("trellis://localhost"));
        EXPECT_EQ(init.page_policy, std::nullopt);
      }
      h.request_exit(0);
    });
  }
}

TEST(Run, SetupErrorEndsTheProcessWithTheSetupFailure) {
  Fixture f;
  f.builder.setup([](trellis::App&) {
    return base::Result<void, std::string>(base::unexpected(std::string("no tray")));
  });
  trellis::App app = f.build();
  // A setup error ends the process at once with the fail-fast code before the driver runs, and the
  // message is the setup-failure prefix followed by the error.
  int code = f.run(app, [](HeadlessHost&) { ADD_FAILURE() << "the driver must not run"; });
  EXPECT_EQ(code, trellis::kFailFastExitCode);
  EXPECT_EQ(f.host->fail_fast_message(), std::string(trellis::detail::kSetupFailure) + "no tray");
  // The process ends at once: no exit events.
  EXPECT_THAT(only(f.log, {"callback:"}), IsEmpty());
}

TEST(Run, WindowThatCannotBeCreatedEndsTheProcess) {
  Fixture f;
  bool setup_ran = false;
  f.builder.setup([&](trellis::App&) {
    setup_ran = true;
    return base::Result<void, std::string>{};
  });
  // A window that cannot be created stops the run before setup, and the message keeps the prefix
  // and adds the host's reason.
  f.host->fail_window_creation("main", "no display");
  trellis::App app = f.build();
  EXPECT_EQ(f.run(app, {}), trellis::kFailFastExitCode);
  EXPECT_FALSE(setup_ran);
  EXPECT_THAT(*f.host->fail_fast_message(), StartsWith(trellis::detail::kSetupFailure));
  EXPECT_THAT(*f.host->fail_fast_message(), HasSubstr("no display"));
}

TEST(Run, AnIdleRunThatNeverExitsIsReported) {
  trellis::headless::Settings s;
  // With the host's wait shortened to 50 ms and no driver to end the run, the run ends through
  // fail-fast with a message.
  s.wait = std::chrono::milliseconds(50);
  Fixture f(s);
  trellis::App app = f.build();
  EXPECT_EQ(f.run(app, {}), trellis::kFailFastExitCode);
  EXPECT_TRUE(f.host->fail_fast_message().has_value());
}

TEST(Run, PageLoadsReachTheHandlerWithTheWebview) {
  Fixture f;
  // The handler sees the web view's label and its window's label, both "main" here.
  f.builder.on_page_load([&](const trellis::Webview& webview, const trellis::PageLoadEvent& e) {
    f.log.push_back("load:" + webview.label() + ":" + webview.window_label() + ":" +
                    (e.kind == trellis::PageLoadKind::started ? "started:" : "finished:") + e.url);
  });
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    h.page_load("main", trellis::PageLoadKind::started, "trellis://localhost/index.html");
    h.page_load("main", trellis::PageLoadKind::finished, "trellis://localhost/index.html");
    h.page_load("nobody", trellis::PageLoadKind::started, "x:");  // no such web view: ignored
    h.request_exit(0);
  });
  EXPECT_THAT(only(f.log, {"load:"}),
              ElementsAre("load:main:main:started:trellis://localhost/index.html",
                          "load:main:main:finished:trellis://localhost/index.html"));
}

TEST(Run, SecondLaunchReachesThePluginsOnTheMainThread) {
  Fixture f;
  f.add_plugin("guard");
  f.add_plugin("other");
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    // The arguments and working folder reach each plugin in registration order; the log joins the
    // arguments with spaces and adds the folder after "@".
    h.second_launch({"/opt/app", "--autostart"}, "/home/u");
    h.request_exit(0);
  });
  EXPECT_THAT(only(f.log, {"guard:second", "other:second"}),
              ElementsAre("guard:second:/opt/app --autostart@/home/u",
                          "other:second:/opt/app --autostart@/home/u"));
}

TEST(Run, ExitProcessWhileRunningEndsWithoutExitEvents) {
  Fixture f;
  trellis::App app = f.build();
  // exit_process makes run return its code and skips every exit event.
  EXPECT_EQ(f.run(app, [&](HeadlessHost&) { app.exit_process(7); }), 7);
  EXPECT_THAT(only(f.log, {"callback:exit"}), IsEmpty());
}

// Counter is registered with the builder; Unmanaged only later, through the app.
struct Counter {
  int value = 0;
};
struct Unmanaged {};

TEST(States, ByTypeSharedWithEveryThread) {
  Fixture f;
  auto first = std::make_shared<Counter>();
  f.builder.manage(first);
  // Managing a type twice keeps the first; app.manage reports false for a managed type and true
  // for a new one, and the state is the same object from any thread.
  f.builder.manage(std::make_shared<Counter>());  // the first registration stays
  trellis::App app = f.build();
  EXPECT_EQ(app.state<Counter>(), first);
  EXPECT_EQ(app.try_state<Unmanaged>(), nullptr);
  std::shared_ptr<Counter> seen;
  std::thread([&] { seen = app.state<Counter>(); }).join();
  EXPECT_EQ(seen, first);
  EXPECT_FALSE(app.manage(std::make_shared<Counter>()));
  EXPECT_TRUE(app.manage(std::make_shared<Unmanaged>()));
  EXPECT_NE(app.try_state<Unmanaged>(), nullptr);
}

TEST(Run, PostToMainFromAWorkerRunsOnTheMainThread) {
  Fixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    bool ran = false, on_main = false;
    // The worker is joined before any pumping, so the task can run only when the host pumps the
    // main loop, where on_main_thread holds.
    std::thread worker([&] {
      app.post_to_main([&](trellis::App&) {
        ran = true;
        on_main = h.on_main_thread();
      });
    });
    worker.join();
    EXPECT_TRUE(h.pump_until([&] { return ran; }));
    EXPECT_TRUE(on_main);
    h.request_exit(0);
  });
}

TEST(Windows, HandlesByLabelChangeTheHostWindowAndReportItsFailures) {
  Fixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    EXPECT_FALSE(app.get_webview_window("other").has_value());
    auto main = app.get_webview_window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->set_decorations(false).ok());
    EXPECT_TRUE(main->show().ok());
    EXPECT_TRUE(main->set_focus().ok());
    EXPECT_TRUE(main->minimize().ok());
    EXPECT_TRUE(main->unminimize().ok());
    EXPECT_TRUE(main->toggle_maximize().ok());
    EXPECT_TRUE(main->set_size({800, 500}).ok());  // held at the minimum size
    const auto& s = h.window("main")->state;
    EXPECT_TRUE(s.visible);
    EXPECT_FALSE(s.minimized);
    EXPECT_TRUE(s.maximized);
    // 1000 by 700 is that minimum, not the requested 800 by 500.
    EXPECT_EQ(s.inner_size, (trellis::Size{1000, 700}));
    EXPECT_EQ(main->is_decorated().value(), false);
    EXPECT_EQ(main->webview().window_label(), "main");

    // A failure scripted for one command makes that command return the host's text as its error.
    h.fail_window_command("main", trellis::WindowCommandKind::set_shadow, "no compositor");
    auto shadow = main->set_shadow(true);
    ASSERT_FALSE(shadow.ok());
    EXPECT_EQ(shadow.error(), "no compositor");
    // With the window's state failing, queries that return a Result fail, while current_monitor
    // gives no value.
    h.fail_window_state("main", "gone away");
    EXPECT_FALSE(main->is_decorated().ok());
    EXPECT_EQ(main->current_monitor(), std::nullopt);
    h.request_exit(0);
  });
}

TEST(Windows, OperationsOnAClosedWindowFail) {
  Fixture f;
  trellis::App app = f.build(with_windows({"spare"}));
  f.run(app, [&](HeadlessHost& h) {
    auto spare = app.get_webview_window("spare");
    ASSERT_TRUE(spare);
    ASSERT_TRUE(spare->close().ok());
    // The pump lets the close take effect; after it, the old handle's window and web view calls
    // fail.
    h.pump();
    EXPECT_FALSE(spare->show().ok());
    EXPECT_FALSE(spare->webview().eval("1").ok());
    h.request_exit(0);
  });
}

}  // namespace
}  // namespace trellis_test
