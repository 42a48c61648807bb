// The window-state persistence on the headless host: what a saved file restores under each flag,
// what the final exit event writes (the normal geometry of a maximised window too), a restart, a
// position off every monitor, a damaged file, the window lists and the three commands.
#include "plugin_test_util.h"

#include "tests/support/temp_dir.h"
#include "trellis/plugins/window_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace plugins_test {
namespace {

namespace fs = std::filesystem;
namespace flags = trellis::plugins::state_flags;
using trellis::Position;
using trellis::Size;
using trellis::WindowCommandKind;
using ::testing::HasSubstr;

constexpr std::uint32_t kProduct = 0x27;  // size, position, maximised, full screen

struct Folder {
  test_support::TempDir dir;
  // The plugin's state file is read from and written to this subfolder of the folder that App
  // hands the host as roaming app data, so these helpers reach the same file the plugin uses.
  fs::path app_dir() const { return dir.path() / "art.test.trellis"; }
  fs::path file(const char* name = ".window-state.json") const { return app_dir() / name; }
  void write(const json::value& v, const char* name = ".window-state.json") const {
    // A fresh temporary directory has no app subfolder yet, so the file could not be written
    // without creating it first.
    fs::create_directories(app_dir());
    test_support::write_file(file(name), json::serialize(v));
  }
  json::value read(const char* name = ".window-state.json") const {
    return json::parse(test_support::read_file(file(name)));
  }
};

// The window starts undecorated so that a restored "decorated": true from kSaved shows up as a
// change; the three grants let the page call each command.
trellis::Config config() {
  auto c = granting({"plugin:window-state|filename", "plugin:window-state|save_window_state",
                     "plugin:window-state|restore_state"});
  c.windows[0].decorations = false;
  return c;
}

// The order of the members matters: f is built before app, because build() uses f.host and
// f.builder while app is being initialised.
struct App {
  Fixture f;
  trellis::App app;
  App(const Folder& folder, trellis::plugins::WindowStateSettings settings,
      trellis::Config c = config())
      : f(), app(build(folder, std::move(settings), std::move(c))) {}

 private:
  trellis::App build(const Folder& folder, trellis::plugins::WindowStateSettings settings,
                     trellis::Config c) {
    // The known folder has to be set before the plugin is added and the app built, so that the
    // state file is looked up under the test's folder.
    f.host->set_known_folder(trellis::KnownFolder::roaming_app_data, folder.dir.path());
    f.builder.plugin(trellis::plugins::make_window_state(std::move(settings)));
    return f.build(std::move(c));
  }
};

trellis::plugins::WindowStateSettings flagged(std::uint32_t bits,
                                             std::string filename = ".window-state.json") {
  trellis::plugins::WindowStateSettings s;
  s.filename = std::move(filename);
  s.flags = bits;
  return s;
}

// Looks for a command of this kind anywhere in the window's command history, whatever its order.
bool asked(const trellis::headless::WindowRecord* w, WindowCommandKind kind) {
  return std::find(w->commands.begin(), w->commands.end(), kind) != w->commands.end();
}

// Every part differs from the window's starting state (1440x940, hidden, undecorated), so each
// flag's effect can be seen on its own.
const json::value kSaved = {{"width", 1200}, {"height", 800},       {"x", 40},
                            {"y", 60},       {"maximized", true},   {"visible", true},
                            {"decorated", true}, {"fullscreen", true}};

TEST(WindowState, RestoresOnlyTheFlaggedParts) {
  struct Row {
    const char* name;
    std::uint32_t flags;
    std::vector<WindowCommandKind> applied;
  };
  const Row rows[] = {
      {"size", flags::kSize, {WindowCommandKind::set_size}},
      {"position", flags::kPosition, {WindowCommandKind::set_position}},
      {"maximised", flags::kMaximized, {WindowCommandKind::maximize}},
      {"visibility", flags::kVisible, {WindowCommandKind::show}},
      {"decorations", flags::kDecorations, {WindowCommandKind::set_decorations}},
      {"full screen", flags::kFullscreen, {WindowCommandKind::set_fullscreen}},
      {"the product's flags", kProduct,
       {WindowCommandKind::set_size, WindowCommandKind::set_position, WindowCommandKind::maximize,
        WindowCommandKind::set_fullscreen}},
      {"none", 0, {}},
  };
  // Each row gets a new folder and a new App, so no row sees a file or a window state left by an
  // earlier row.
  for (const auto& row : rows) {
    Folder folder;
    folder.write({{"main", kSaved}});
    App a(folder, flagged(row.flags));
    a.f.run(a.app, [&](HeadlessHost& h) {
      const auto* w = h.window("main");
      // The commands are compared as a whole sequence, so the product row also fixes the order:
      // size, position, maximise, full screen.
      EXPECT_EQ(w->commands, row.applied) << row.name;
      const auto& s = w->state;
      // Each check holds both ways: with kSize set the size must be 1200x800; without it the size
      // must differ from the saved one.
      EXPECT_EQ(s.inner_size == (Size{1200, 800}), bool(row.flags & flags::kSize)) << row.name;
      EXPECT_EQ(s.outer_position == (Position{40, 60}), bool(row.flags & flags::kPosition))
          << row.name;
      EXPECT_EQ(s.maximized, bool(row.flags & flags::kMaximized)) << row.name;
      EXPECT_EQ(s.visible, bool(row.flags & flags::kVisible)) << row.name;
      EXPECT_EQ(s.decorated, bool(row.flags & flags::kDecorations)) << row.name;
      EXPECT_EQ(s.fullscreen, bool(row.flags & flags::kFullscreen)) << row.name;
      h.request_exit(0);
    });
  }
}

TEST(WindowState, SavesEveryWindowAtTheEndWithTheNormalGeometryOfAMaximisedOne) {
  Folder folder;
  App a(folder, flagged(kProduct));
  a.f.run(a.app, [&](HeadlessHost& h) {
    auto w = *a.app.get_webview_window("main");
    ASSERT_TRUE(w.show());
    ASSERT_TRUE(w.set_size({1200, 800}));
    ASSERT_TRUE(w.set_position({30, 20}));
    // A save on request sees the window in its normal state...
    ASSERT_TRUE(call(h, "plugin:window-state|save_window_state", {{"flags", kProduct}}).ok);
    // ...then it is maximised and the window system gives it the whole screen.
    ASSERT_TRUE(w.maximize());
    // After maximize the size and position are changed by hand, just as the window system would
    // change them.
    ASSERT_TRUE(w.set_size({1920, 1080}));
    ASSERT_TRUE(w.set_position({0, 0}));
    h.request_exit(0);
  });
  json::value saved = folder.read();
  // The final save writes the normal geometry (1200x800 at 30,20, as it was before maximising)
  // together with maximized true; fullscreen is false because it was never set.
  EXPECT_EQ(saved, (json::object{{"main",
                                  {{"width", 1200}, {"height", 800}, {"x", 30}, {"y", 20},
                                   {"maximized", true}, {"fullscreen", false}}}}))
      << "visibility and decorations are never written under the product's flags";
  // Only the state file is left in the folder: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.app_dir()), fs::directory_iterator()), 1);
}

TEST(WindowState, SurvivesARestartAndLeavesVisibilityAlone) {
  Folder folder;
  {
    // The first run ends maximised and hidden; only the parts under kProduct are written for the
    // second run to find.
    App first(folder, flagged(kProduct));
    first.f.run(first.app, [&](HeadlessHost& h) {
      auto w = *first.app.get_webview_window("main");
      ASSERT_TRUE(w.show());
      ASSERT_TRUE(w.set_size({1111, 777}));
      ASSERT_TRUE(w.set_position({123, 45}));
      ASSERT_TRUE(call(h, "plugin:window-state|save_window_state", {{"flags", kProduct}}).ok);
      ASSERT_TRUE(w.maximize());
      ASSERT_TRUE(w.hide());  // in the tray at the end
      h.request_exit(0);
    });
  }
  // A second App on the same folder reads the file that the first run's exit event wrote.
  App second(folder, flagged(kProduct));
  second.f.run(second.app, [&](HeadlessHost& h) {
    const auto* w = h.window("main");
    EXPECT_EQ(w->state.inner_size, (Size{1111, 777}));
    EXPECT_EQ(w->state.outer_position, (Position{123, 45}));
    EXPECT_TRUE(w->state.maximized);
    // Visibility is outside kProduct, so the hidden state at exit is neither restored by show nor
    // by hide.
    EXPECT_FALSE(asked(w, WindowCommandKind::show));
    EXPECT_FALSE(asked(w, WindowCommandKind::hide));
    h.request_exit(0);
  });
}

TEST(WindowState, AClosedWindowIsSavedAsItWasLastSeen) {
  Folder folder;
  App a(folder, flagged(kProduct));
  a.f.run(a.app, [&](HeadlessHost& h) {
    auto w = *a.app.get_webview_window("main");
    ASSERT_TRUE(w.show());
    ASSERT_TRUE(w.set_size({1300, 900}));
    // This save carries no flags, so the width of 1300 that later shows up in the file was written
    // by the final save, from the closed window's last known state.
    ASSERT_TRUE(call(h, "plugin:window-state|save_window_state", {{"flags", 0}}).ok);
    // The page's close button: the window is gone before the final exit event.
    ASSERT_TRUE(w.close());
  });
  EXPECT_EQ(folder.read().at("main").at("width"), 1300);
}

TEST(WindowState, KeepsAWindowOnScreen) {
  Folder folder;
  // This position is far outside the host's screen; the size itself is valid.
  folder.write({{"main", {{"width", 1000}, {"height", 700}, {"x", 5000}, {"y", -4000}}}});
  App a(folder, flagged(kProduct));
  a.f.run(a.app, [&](HeadlessHost& h) {
    // The window is moved to 0,0 while its saved size is kept.
    EXPECT_EQ(h.window("main")->state.outer_position, (Position{0, 0}));
    EXPECT_EQ(h.window("main")->state.inner_size, (Size{1000, 700}));
    h.request_exit(0);
  });
  // The exit save writes the corrected position, so the off-screen one does not come back on the
  // next run.
  EXPECT_EQ(folder.read().at("main").at("x"), 0) << "the off-screen position is not kept";
}

TEST(WindowState, ADamagedFileRestoresNothingAndIsReplaced) {
  struct Row {
    const char* name;
    std::string text;
  };
  // The rows are a truncated document, a top-level array, and an entry whose every field has the
  // wrong type or range.
  const Row rows[] = {
      {"not JSON", "{\"main\": {\"width\": 12"},
      {"not an object", "[1, 2]"},
      {"bad values",
       R"({"main": {"width": -5, "height": 1e9, "x": "left", "y": 1.5, "maximized": 1}})"},
  };
  for (const auto& row : rows) {
    Folder folder;
    fs::create_directories(folder.app_dir());
    test_support::write_file(folder.file(), row.text);
    App a(folder, flagged(kProduct));
    a.f.run(a.app, [&](HeadlessHost& h) {
      const auto* w = h.window("main");
      // Nothing is restored, so the window keeps the configured 1440x940.
      EXPECT_TRUE(w->commands.empty()) << row.name;
      EXPECT_EQ(w->state.inner_size, (Size{1440, 940})) << row.name;
      h.request_exit(0);
    });
    // At exit the damaged file is replaced by the window's current state.
    EXPECT_EQ(folder.read().at("main").at("width"), 1440) << row.name;
  }
}

TEST(WindowState, KeepsTheEntriesOfOtherWindowsAndTheirUnflaggedParts) {
  Folder folder;
  // "gone" names no open window; main's saved size matches what it is restored to, and its
  // "visible" lies outside the flags.
  folder.write({{"gone", {{"width", 640}, {"height", 480}}},
                {"main", {{"width", 1200}, {"height", 800}, {"visible", false}}}});
  App a(folder, flagged(flags::kSize));
  a.f.run(a.app, [&](HeadlessHost& h) { h.request_exit(0); });
  // The rewrite keeps the entry of the window that is not open, and keeps main's unflagged
  // "visible": false untouched.
  EXPECT_EQ(folder.read(), (json::object{{"gone", {{"width", 640}, {"height", 480}}},
                                         {"main", {{"width", 1200}, {"height", 800},
                                                   {"visible", false}}}}));
}

TEST(WindowState, HonoursTheDenyListAndTheWindowsNotRestored) {
  Folder folder;
  folder.write({{"main", kSaved}, {"side", kSaved}});
  auto c = config();
  trellis::WindowConfig side;
  side.label = "side";
  side.size = {500, 400};
  c.windows.push_back(side);
  auto settings = flagged(flags::kSize);
  // side is on the denylist, so it is neither restored nor saved; main is in skip_initial_state,
  // so it is not restored at start but is still saved.
  settings.denylist = {"side"};
  settings.skip_initial_state = {"main"};
  App a(folder, settings, std::move(c));
  a.f.run(a.app, [&](HeadlessHost& h) {
    EXPECT_TRUE(h.window("main")->commands.empty());
    EXPECT_TRUE(h.window("side")->commands.empty());
    // Both windows are shown so that each has a state a save could record.
    ASSERT_TRUE(a.app.get_webview_window("main")->show());
    ASSERT_TRUE(a.app.get_webview_window("side")->show());
    h.request_exit(0);
  });
  json::value saved = folder.read();
  // The saved width is main's configured 1440 rather than kSaved's 1200, because main was never
  // restored.
  EXPECT_EQ(saved.at("main").at("width"), 1440) << "not restored, but saved";
  EXPECT_EQ(saved.at("side"), kSaved) << "never saved";
}

TEST(WindowState, AnswersItsCommands) {
  Folder folder;
  folder.write({{"main", kSaved}});
  // With flags 0 nothing is restored at start; the custom name is what the filename command must
  // report.
  App a(folder, flagged(0, ".state-smoke.json"));
  a.f.run(a.app, [&](HeadlessHost& h) {
    EXPECT_EQ(call(h, "plugin:window-state|filename").value, ".state-smoke.json");
    // Both save_window_state and restore_state require a flags argument; leaving it out is refused
    // as invalid args.
    EXPECT_THAT(call(h, "plugin:window-state|save_window_state").error(),
                HasSubstr("invalid args `flags`"));
    EXPECT_THAT(call(h, "plugin:window-state|restore_state", {{"label", "main"}}).error(),
                HasSubstr("invalid args `flags`"));
    EXPECT_THAT(call(h, "plugin:window-state|restore_state", {{"label", "nope"}, {"flags", 1}})
                    .error(),
                HasSubstr("no window `nope`"));
    h.request_exit(0);
  });
  // The exit save goes to the custom file and leaves the default file as it was written.
  EXPECT_TRUE(fs::exists(folder.file(".state-smoke.json")));
  EXPECT_EQ(folder.read(), (json::object{{"main", kSaved}})) << "the other file is untouched";

  Folder second;
  second.write({{"main", kSaved}}, ".state-smoke.json");
  App b(second, flagged(0, ".state-smoke.json"));
  b.f.run(b.app, [&](HeadlessHost& h) {
    EXPECT_TRUE(h.window("main")->commands.empty());
    // Only size and position are asked for, so the saved maximised state stays off.
    Answer r = call(h, "plugin:window-state|restore_state",
                    {{"label", "main"}, {"flags", flags::kSize | flags::kPosition}});
    EXPECT_TRUE(r.ok) << r.error();
    EXPECT_EQ(h.window("main")->state.inner_size, (Size{1200, 800}));
    EXPECT_EQ(h.window("main")->state.outer_position, (Position{40, 60}));
    EXPECT_FALSE(h.window("main")->state.maximized);
    h.request_exit(0);
  });
}

TEST(WindowState, RefusesAFileNameThatIsNotPlain) {
  // The rows are an empty name, a parent reference, a path into the parent folder and a path into
  // a subfolder; each must fail the build.
  for (const char* name : {"", "..", "../state.json", "sub/state.json"}) {
    Folder folder;
    Fixture f;
    f.host->set_known_folder(trellis::KnownFolder::roaming_app_data, folder.dir.path());
    f.builder.plugin(trellis::plugins::make_window_state(flagged(flags::kAll, name)));
    // The builder is called directly instead of going through App, so that the failed build can be
    // checked rather than taken as usable.
    auto built = f.builder.build(config(), f.host);
    ASSERT_FALSE(built.ok()) << name;
    EXPECT_THAT(built.error(), HasSubstr("not a plain file name")) << name;
  }
}

}  // namespace
}  // namespace plugins_test
