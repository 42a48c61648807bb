// The setup hook: frame, visibility by the launch flags, the first-run autostart default, the
// stale-partial sweep, the tray and its handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "context/application_context.h"
#include "context/default_icon.h"
#include "src/downloads/downloads.h"
#include "src/lib/services/autostart.h"
#include "src/lib/setup.h"
#include "tests/lib/lib_fixture.h"
#include "trellis/core.h"

namespace {

using namespace lib_test;
using trellis::WindowCommandKind;

// The files of the system, with a write that can be made to fail.
class FaultyWrites final : public ForwardingFiles {
 public:
  // Atomic because the test flips it between runs while writes may come from the runtime's
  // threads.
  std::atomic<bool> fail_writes{false};

  base::Result<void, platform::SysError> write(platform::FileHandle& f,
                                               std::string_view b) override {
    // While set, each write reports a disk-full error without reaching the file; otherwise the
    // call is forwarded unchanged.
    if (fail_writes) return base::unexpected(platform::SysError{platform::kErrorDiskFull});
    return ForwardingFiles::write(f, b);
  }
};

// The script only asks for exit with zero, so what remains to inspect afterwards is the effect of
// setup and start-up alone.
int run_until_ready(LibApp& app) {
  return app.run([](HeadlessHost& h) { h.request_exit(0); });
}

// Each row holds a launch's extra arguments and whether the main window ends up shown and focused.
// Only the exact flags hide it, repeated or combined; a different case, a value suffix or a deep
// link leaves it shown.
TEST(Setup, FlagsDecideVisibilityAndTheFrameIsTheApps) {
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{}, true},
      {{"--autostart"}, false},
      {{"--smoke-test"}, false},
      {{"--smoke-test", "--autostart"}, false},
      {{"--autostart", "--autostart"}, false},
      {{"--Autostart"}, true},
      {{"--smoke-test=1"}, true},
      {{"zentrova-pelm://notification?user=u&route=%2F"}, true},
  };
  for (const auto& [args, shown] : rows) {
    // Failure messages name only the first argument; e.g. both smoke-test rows print
    // "--smoke-test".
    const std::string row = args.empty() ? "(none)" : args.front();
    LibApp app(args);
    bool checked = false;
    EXPECT_EQ(app.run([&](HeadlessHost& h) {
      const auto* w = h.window("main");
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->state.visible, shown) << row;
      EXPECT_EQ(w->state.focused, shown) << row;
      EXPECT_FALSE(w->state.decorated) << row;
      EXPECT_TRUE(w->state.shadow) << row;
      // The window-state persistence may have restored the geometry before.
      auto first =
          std::find(w->commands.begin(), w->commands.end(), WindowCommandKind::set_decorations);
      // Everything from the first set_decorations on is setup's; e.g. a hidden launch must give
      // exactly set_decorations, set_shadow, hide.
      std::vector<WindowCommandKind> setup(first, w->commands.end());
      std::vector<WindowCommandKind> expected = {WindowCommandKind::set_decorations,
                                                 WindowCommandKind::set_shadow};
      if (shown) {
        expected.push_back(WindowCommandKind::show);
        expected.push_back(WindowCommandKind::set_focus);
      } else {
        expected.push_back(WindowCommandKind::hide);
      }
      EXPECT_EQ(setup, expected) << row;
      // The tray exists in every mode.
      EXPECT_NE(h.tray("main"), nullptr) << row;
      checked = true;
      h.request_exit(0);
    }),
              0)
        << row;
    // Proves the script reached its end; an ASSERT failing inside the lambda returns from it early
    // and leaves this false.
    EXPECT_TRUE(checked) << row;
  }
}

TEST(Setup, TrayHasTheTwoItemsTheTooltipAndTheWindowIcon) {
  LibApp app;
  run_until_ready(app);
  // The host outlives the run, so its tray and window records can still be read after the loop has
  // ended.
  const auto* tray = app.host().tray("main");
  ASSERT_NE(tray, nullptr);
  const auto& spec = tray->spec;
  ASSERT_EQ(spec.menu.items.size(), 2u);
  EXPECT_EQ(spec.menu.items[0].id, "show");
  EXPECT_EQ(spec.menu.items[0].text, "Zentrova Pelm 열기");
  EXPECT_TRUE(spec.menu.items[0].enabled);
  EXPECT_EQ(spec.menu.items[1].id, "quit");
  EXPECT_EQ(spec.menu.items[1].text, "종료");
  EXPECT_TRUE(spec.menu.items[1].enabled);
  EXPECT_EQ(spec.tooltip, "Zentrova Pelm");
  EXPECT_FALSE(spec.show_menu_on_left_click);
  ASSERT_TRUE(spec.icon);
  EXPECT_TRUE(spec.icon->valid());
  // The icon is the window's default icon.
  const auto* w = app.host().window("main");
  ASSERT_TRUE(w->init.icon);
  // Equal pixel data shows the tray uses the same icon the window was created with.
  EXPECT_EQ(spec.icon->rgba, w->init.icon->rgba);
}

// Each row installs one fault through `prepare`. A failure to change the frame or to create the
// tray ends the process with the fail-fast code before the script runs; a refused show or focus is
// ignored, and the run reaches the script, exits with zero and still has its tray.
TEST(Setup, FrameOrTrayFailuresEndTheProcessOthersAreIgnored) {
  struct Row {
    const char* name;
    std::function<void(HeadlessHost&)> fault;
    bool ends;
  } rows[] = {
      {"decorations",
       [](HeadlessHost& h) {
         h.fail_window_command("main", WindowCommandKind::set_decorations, "no frame change");
       },
       true},
      {"shadow",
       [](HeadlessHost& h) {
         h.fail_window_command("main", WindowCommandKind::set_shadow, "no frame change");
       },
       true},
      {"tray", [](HeadlessHost& h) { h.fail_tray("no frame change"); }, true},
      {"show",
       [](HeadlessHost& h) { h.fail_window_command("main", WindowCommandKind::show, "refused"); },
       false},
      {"focus",
       [](HeadlessHost& h) {
         h.fail_window_command("main", WindowCommandKind::set_focus, "refused");
       },
       false},
  };
  for (auto& row : rows) {
    LibApp app;
    app.prepare = row.fault;
    bool script_ran = false;
    int code = app.run([&](HeadlessHost& h) {
      script_ran = true;
      h.request_exit(0);
    });
    if (row.ends) {
      EXPECT_EQ(code, trellis::kFailFastExitCode) << row.name;
      EXPECT_FALSE(script_ran) << row.name;
      auto message = app.host().fail_fast_message();
      ASSERT_TRUE(message) << row.name;
      // The message is the setup-failure prefix followed by the fault's text, which is why all
      // three ending rows share one text.
      EXPECT_EQ(*message, std::string(trellis::detail::kSetupFailure) + "no frame change")
          << row.name;
    } else {
      EXPECT_EQ(code, 0) << row.name;
      EXPECT_TRUE(script_ran) << row.name;
      EXPECT_NE(app.host().tray("main"), nullptr) << row.name;
    }
  }
}

// Builds the application directly from the real context with its default window icon removed;
// setup must then abort with the expected message, checked by EXPECT_DEATH in a child process.
TEST(Setup, WithoutADefaultWindowIconTheProcessEnds) {
  context::register_bundled_icon_resource();
  auto icons = platform::make_icon_resources();
  auto config = context::to_framework_config(
      context::build_application_context(context::AssetTable(), *icons),
      context::BuildKind::release);
  // The only difference from a normal configuration.
  config.default_window_icon.reset();
  auto env = std::make_shared<lib::Environment>();
  env->arguments = [] { return lib::Arguments{"/opt/pelm/zentrova-pelm", "--smoke-test"}; };
  EXPECT_DEATH(
      {
        auto host = std::make_shared<HeadlessHost>();
        trellis::Builder builder;
        builder.setup([env](trellis::App& a) { return lib::setup_app(a, *env); });
        auto app = builder.build(config, host);
        if (app) app->run();
      },
      "Zentrova app icon is bundled");
}

// Yields the marker file's contents, or nullopt when there is no regular file there; a folder of
// that name counts as absent here.
std::optional<std::string> marker(const LibApp& app) {
  const fs::path path = app.app_data() / ".autostart-default";
  if (!fs::is_regular_file(path)) return std::nullopt;
  return test_support::read_file(path);
}

bool run_entry(const LibApp& app) {
  // True when the registry double holds a value under the Run key named after the product.
  return app.registry->get(lib::RUN_KEY, kProductName).has_value();
}

void install(const LibApp& app) {
  // Only the presence of this file beside the program marks the build as installed; its contents
  // are irrelevant.
  test_support::write_file(app.program().parent_path() / "uninstall.exe", "MZ");
}

// The default is applied only when uninstall.exe is a regular file with exactly that name beside
// the executable, the token's elevation type is the default or the limited one, the executable
// path is readable and has a folder, the launch is not a smoke test, and the app-data folder can
// be resolved and created. A log-on launch still applies it. Applied means marker "1" plus a Run
// entry; otherwise neither exists.
TEST(Setup, FirstRunOfAnInstalledBuildSwitchesAutostartOnOnce) {
  struct Row {
    const char* name;
    std::function<void(LibApp&)> arrange;
    std::vector<std::string> args;
    bool applied;
  } rows[] = {
      {"installed, default token", install, {}, true},
      {"installed, limited token",
       [](LibApp& a) {
         install(a);
         a.process->elevation_type = platform::kTokenElevationTypeLimited;
       },
       {},
       true},
      {"installed, started at log-on", install, {"--autostart"}, true},
      {"not installed", [](LibApp&) {}, {}, false},
      {"uninstall.exe is a folder",
       [](LibApp& a) { fs::create_directories(a.program().parent_path() / "uninstall.exe"); },
       {},
       false},
      {"Uninstall.exe in other case",
       [](LibApp& a) {
         test_support::write_file(a.program().parent_path() / "Uninstall.exe", "MZ");
       },
       {},
       false},
      {"full token",
       [](LibApp& a) {
         install(a);
         a.process->elevation_type = platform::kTokenElevationTypeFull;
       },
       {},
       false},
      {"unknown elevation type",
       [](LibApp& a) {
         install(a);
         a.process->elevation_type = 7;
       },
       {},
       false},
      {"token cannot be opened",
       [](LibApp& a) {
         install(a);
         a.process->open_error = platform::kErrorAccessDenied;
       },
       {},
       false},
      {"elevation cannot be read",
       [](LibApp& a) {
         install(a);
         a.process->query_error = platform::kErrorAccessDenied;
       },
       {},
       false},
      {"executable path unknown",
       [](LibApp& a) {
         install(a);
         a.process->exe_error = platform::kErrorAccessDenied;
       },
       {},
       false},
      {"executable path without a folder",
       [](LibApp& a) {
         install(a);
         a.process->exe_path = "zentrova-pelm";
       },
       {},
       false},
      {"smoke test", install, {"--smoke-test"}, false},
      {"app-data folder cannot be resolved",
       [](LibApp& a) {
         install(a);
         a.prepare = [](HeadlessHost& h) {
           h.set_known_folder(trellis::KnownFolder::roaming_app_data,
                              base::unexpected(std::string("no home")));
         };
       },
       {},
       false},
      {"app-data folder cannot be created",
       [](LibApp& a) {
         install(a);
         fs::create_directories(a.roaming());
         // A regular file at the app-data path stops that folder from being created.
         test_support::write_file(a.app_data(), "a file in the way");
       },
       {},
       false},
  };
  for (auto& row : rows) {
    LibApp app(row.args);
    row.arrange(app);
    EXPECT_EQ(run_until_ready(app), 0) << row.name;
    EXPECT_EQ(marker(app), row.applied ? std::optional<std::string>("1") : std::nullopt)
        << row.name;
    EXPECT_EQ(run_entry(app), row.applied) << row.name;
    // Every row, failing ones included, must close each token the process double opened.
    EXPECT_EQ(app.process->open_tokens(), 0) << row.name;
  }
}

TEST(Setup, APresentMarkerKeepsTheUsersChoice) {
  // Setup takes any entry of the marker's name as present, a folder included, and then leaves
  // autostart off.
  for (bool as_folder : {false, true}) {
    LibApp app;
    install(app);
    fs::create_directories(app.app_data());
    if (as_folder) {
      fs::create_directories(app.app_data() / ".autostart-default");
    } else {
      test_support::write_file(app.app_data() / ".autostart-default", "1");
    }
    run_until_ready(app);
    EXPECT_FALSE(run_entry(app)) << as_folder;
  }

  // The default applied once, then turned off by the user: later starts leave it off.
  LibApp app;
  install(app);
  run_until_ready(app);
  ASSERT_TRUE(run_entry(app));
  // Runs on the same fixture share the temporary folder and the registry double, so the marker and
  // the Run entry carry over from one start to the next.
  app.run([](HeadlessHost& h) {
    EXPECT_TRUE(call(h, "autostart_disable").ok);
    h.request_exit(0);
  });
  ASSERT_FALSE(run_entry(app));
  run_until_ready(app);
  EXPECT_FALSE(run_entry(app));
  // The marker from the first start still stands, which is what keeps the user's choice.
  EXPECT_EQ(marker(app), "1");
}

// Three starts on one fixture. With the registry's SetValue failing, enabling fails and no marker
// is written. With the registry fixed but every file write failing, the start ends with neither
// marker nor Run entry. Once writes succeed, the third start applies the default.
TEST(Setup, AFailedEnableOrWriteLeavesNoMarkerAndTheNextStartTriesAgain) {
  // Made before the application, so that it outlives the sweep jobs on its blocking pool.
  auto faulty = std::make_shared<FaultyWrites>();
  LibApp app;
  install(app);
  app.registry->fail(platform::MemoryRegistry::Op::SetValue, "", 0x80070005);
  run_until_ready(app);
  EXPECT_EQ(marker(app), std::nullopt);
  EXPECT_FALSE(fs::exists(app.app_data() / ".autostart-default"));
  EXPECT_FALSE(run_entry(app));

  // Later runs do their file calls through the faulty double, which stays alive for as long as the
  // fixture does.
  app.env->files = faulty.get();
  faulty->fail_writes = true;
  // Only the file write fails in the second start, so that case is isolated.
  app.registry->clear_failures();
  run_until_ready(app);
  EXPECT_FALSE(fs::exists(app.app_data() / ".autostart-default"));
  EXPECT_FALSE(run_entry(app));

  faulty->fail_writes = false;
  run_until_ready(app);
  EXPECT_EQ(marker(app), "1");
  EXPECT_TRUE(run_entry(app));
}

// The sweep's listing, held until the test lets it go: setup must be over while it is held. The
// files it deletes are noted, so that the test can wait for them.
class HeldListing final : public ForwardingFiles {
 public:
  // Blocks the caller until `release` or `kLongWait`, then forwards the listing.
  base::Result<std::vector<base::Result<platform::FolderEntry, platform::SysError>>,
               platform::SysError>
  list_folder(const std::filesystem::path& folder) override {
    {
      std::unique_lock lock(mutex_);
      // Bounded only so that a setup that waits for the sweep fails the test instead of hanging.
      wake_.wait_for(lock, kLongWait, [this] { return released_; });
    }
    auto listing = ForwardingFiles::list_folder(folder);
    // Set only after the real listing returns, so `listed()` being false proves the sweep had not
    // got past the wait.
    listed_ = true;
    return listing;
  }
  base::Result<void, platform::SysError> delete_file(const std::filesystem::path& p) override {
    // Forwarded first; the path is noted whatever the result, then waiters are woken.
    auto deleted = ForwardingFiles::delete_file(p);
    {
      std::lock_guard lock(mutex_);
      deleted_.push_back(p);
    }
    wake_.notify_all();
    return deleted;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  bool listed() const { return listed_; }
  // Waits until `p` is among the noted deletions or `kLongWait` runs out, and returns whether it
  // was seen.
  bool wait_for_deletion(const std::filesystem::path& p) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, kLongWait, [&] {
      return std::find(deleted_.begin(), deleted_.end(), p) != deleted_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::vector<std::filesystem::path> deleted_;
  // Atomic because the sweep's thread writes it while the test thread reads it.
  std::atomic<bool> listed_{false};
};

// In each launch mode the sweep removes only the old file with the partial-download suffix; a
// fresh partial and an equally old file without the suffix stay.
TEST(Setup, StalePartialsAreSweptInEveryMode) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--autostart"}, {"--smoke-test"}}) {
    auto held = std::make_shared<HeldListing>();
    LibApp app(args);
    app.env->files = held.get();
    const fs::path stale = app.downloads() / "old.pdf.pelmdownload";
    const fs::path fresh = app.downloads() / "new.pdf.pelmdownload";
    const fs::path other = app.downloads() / "old.pdf";
    for (const auto& p : {stale, fresh, other}) test_support::write_file(p, "x");
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(stale, two_days_ago);
    fs::last_write_time(other, two_days_ago);
    app.run([&](HeadlessHost& h) {
      // Setup is over and did not wait: the sweep has not listed the folder yet.
      EXPECT_FALSE(held->listed()) << args.size();
      EXPECT_TRUE(fs::exists(stale)) << args.size();
      // Lets the sweep run; waiting here for the deletion makes it visible to the checks after the
      // run.
      held->release();
      EXPECT_TRUE(held->wait_for_deletion(stale)) << args.size();
      h.request_exit(0);
    });
    EXPECT_FALSE(fs::exists(stale)) << args.size();
    EXPECT_TRUE(fs::exists(fresh)) << args.size();
    EXPECT_TRUE(fs::exists(other)) << args.size();
  }
}

trellis::TrayIconEvent click(trellis::MouseButton button, trellis::ButtonState state) {
  // A button event on the main tray; the last field is left value-initialised.
  return {"main", trellis::TrayClick{button, state, {}}};
}

TEST(Setup, OnlyALeftButtonReleaseOnTheTrayIconShowsTheWindow) {
  using B = trellis::MouseButton;
  using S = trellis::ButtonState;
  // Launched hidden, so any event that wrongly showed the window would be caught.
  LibApp app({"--autostart"});
  app.run([&](HeadlessHost& h) {
    const auto& state = h.window("main")->state;
    // Every event here must leave the window hidden: presses, other buttons, double clicks and
    // hover events.
    const std::pair<const char*, trellis::TrayIconEvent> ignored[] = {
        {"left down", click(B::left, S::down)},
        {"right up", click(B::right, S::up)},
        {"right down", click(B::right, S::down)},
        {"middle up", click(B::middle, S::up)},
        {"double click", {"main", trellis::TrayDoubleClick{B::left, {}}}},
        {"enter", {"main", trellis::TrayEnter{}}},
        {"move", {"main", trellis::TrayMove{}}},
        {"leave", {"main", trellis::TrayLeave{}}},
    };
    for (const auto& [name, event] : ignored) {
      h.tray_icon_event(event);
      EXPECT_FALSE(state.visible) << name;
    }
    // The right click opened the menu; the left one does not.
    EXPECT_EQ(h.tray("main")->menu_popups, 1);

    // A minimised window comes back too.
    ASSERT_TRUE(h.window_command("main", {.kind = WindowCommandKind::minimize}));
    // Restores, shows and focuses the minimised window without opening the menu again.
    h.tray_icon_event(click(B::left, S::up));
    EXPECT_TRUE(state.visible);
    EXPECT_FALSE(state.minimized);
    EXPECT_TRUE(state.focused);
    EXPECT_EQ(h.tray("main")->menu_popups, 1);
    h.request_exit(0);
  });
}

// The show item shows and focuses the window. After the window is hidden again, the quit item must
// end the loop with zero; the pump's predicate never holds, so the run only returns through that
// exit.
TEST(Setup, TrayMenuShowsTheWindowOrQuitsWithZero) {
  LibApp app({"--autostart"});
  EXPECT_EQ(app.run([&](HeadlessHost& h) {
    const auto& state = h.window("main")->state;
    ASSERT_TRUE(h.tray_menu_click("show"));
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.focused);
    ASSERT_TRUE(h.window_command("main", {.kind = WindowCommandKind::hide}));
    ASSERT_TRUE(h.tray_menu_click("quit"));
    h.pump_until([] { return false; });
  }),
            0);
}

TEST(Setup, AnUnknownMenuItemDoesNothingAndNoWindowIsNoFailure) {
  // A bare application whose window is not "main": show_main_window finds nothing to show.
  auto host = std::make_shared<HeadlessHost>();
  trellis::Config config;
  config.identifier = kIdentifier;
  trellis::WindowConfig w;
  w.label = "other";
  w.visible = false;
  config.windows.push_back(w);
  std::optional<trellis::App> held;
  trellis::Builder builder;
  // Setup keeps only a handle on the application so the script can call the handlers directly.
  builder.setup([&](trellis::App& a) -> base::Result<void, std::string> {
    held = a;
    return {};
  });
  auto app = builder.build(config, host);
  ASSERT_TRUE(app);
  host->drive([&](HeadlessHost& h) {
    ASSERT_TRUE(held);
    // No window is labelled "main", so none is found.
    EXPECT_FALSE(lib::main_webview_window(*held));
    lib::on_tray_menu_event(*held, {"other"});
    // Item ids match exactly: "other" and "Show" are unknown, while "show" and the left release
    // find no main window and do nothing.
    lib::on_tray_menu_event(*held, {"Show"});
    lib::on_tray_menu_event(*held, {"show"});
    lib::on_tray_icon_event(*held, click(trellis::MouseButton::left, trellis::ButtonState::up));
    h.pump();
    // Nothing reached the one existing window and the loop is still running, so none of these
    // calls counted as a failure.
    EXPECT_TRUE(h.window("other")->commands.empty());
    EXPECT_TRUE(h.running());
    h.request_exit(0);
  });
  EXPECT_EQ(app->run(), 0);
  // Drops the copied handle after the loop has ended.
  held.reset();
}

}  // namespace
