// The lifecycle hooks: later launches, page loads, the end of smoke-test mode and the final exit.
#include <gtest/gtest.h>

#include <mutex>

#include "src/fetch/active_downloads.h"
#include "tests/lib/lib_fixture.h"

namespace {

using namespace lib_test;
using trellis::PageLoadKind;
using trellis::WindowCommandKind;

// A notification link whose route is percent-encoded.
const std::string kLink = "zentrova-pelm://notification?user=u-42&route=%2Fchat";

TEST(Hooks, ALaterLaunchHandsItsLinkOnAndBringsTheWindowForward) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the program path
    bool link;
    bool shown;
  } rows[] = {
      {"no argument", {}, false, true},
      {"start at log-on", {"--autostart"}, false, false},
      {"notification link", {kLink}, true, true},
      {"link and one more argument", {kLink, "--verbose"}, false, true},
      {"link at log-on", {kLink, "--autostart"}, false, false},
      {"other scheme", {"https://zentrova.art/chat"}, false, true},
      {"flag in other case", {"--Autostart"}, false, true},
      {"flag with a value", {"--autostart=1"}, false, true},
  };
  // The first launch has "--autostart", so the app runs hidden until a later launch shows it.
  LibApp app({"--autostart"});
  app.run([&](HeadlessHost& h) {
    // A listener for the deep-link event, so that each event sent to the main window is recorded
    // in window.events.
    Answer listen =
        call(h, "plugin:event|listen", {{"event", "deep-link://new-url"}, {"handler", 7}});
    ASSERT_TRUE(listen.ok) << listen.error();
    const auto& window = *h.window("main");
    for (const auto& row : rows) {
      // Hiding and minimising before every row makes its effect visible, whatever the previous row
      // did.
      ASSERT_TRUE(h.window_command("main", {.kind = WindowCommandKind::hide}));
      ASSERT_TRUE(h.window_command("main", {.kind = WindowCommandKind::minimize}));
      const std::size_t events_before = window.events.size();
      // The arguments of the later launch start with the program path, as a real command line
      // does.
      std::vector<std::string> args = {app.program().string()};
      args.insert(args.end(), row.args.begin(), row.args.end());
      h.second_launch(args, "/home/u/somewhere");

      // A row that shows the window leaves it visible, focused and not minimised. A row carrying
      // --autostart leaves it hidden and minimised.
      EXPECT_EQ(window.state.visible, row.shown) << row.name;
      EXPECT_EQ(window.state.focused, row.shown) << row.name;
      EXPECT_EQ(window.state.minimized, !row.shown) << row.name;
      // Exactly one event only when the sole argument after the program is the link. A link with
      // any other argument sends nothing.
      ASSERT_EQ(window.events.size(), events_before + (row.link ? 1 : 0)) << row.name;
      if (row.link) {
        EXPECT_EQ(window.events.back().event, "deep-link://new-url");
        // The event's payload is a JSON array holding the link.
        EXPECT_EQ(window.events.back().payload_json, json::serialize(json::array{kLink}));
      }
    }
    // The one link that arrived is the current one.
    Answer current = call(h, "plugin:deep-link|get_current");
    ASSERT_TRUE(current.ok) << current.error();
    EXPECT_EQ(current.value, (json::array{kLink}));
    h.request_exit(0);
  });
}

TEST(Hooks, ALinkOnTheFirstLaunchIsTheCurrentOne) {
  LibApp app({kLink});
  app.run([&](HeadlessHost& h) {
    // A link given at the first launch is already the current one, with no later launch needed.
    EXPECT_EQ(call(h, "plugin:deep-link|get_current").value, (json::array{kLink}));
    h.request_exit(0);
  });
}

// Holds the control a test inspects and the guard that keeps the entry registered; the unique_ptr
// lets the pair be moved into a vector.
struct Registered {
  std::shared_ptr<fetch::DownloadControl> control;
  std::unique_ptr<fetch::ActiveDownloadGuard> guard;
};

// Registers a download under the given id, with the owner label that the page-load hook compares
// against.
Registered start(fetch::ActiveDownloads& active, std::string id, std::string owner) {
  auto r = active.register_download(id, owner);
  if (!r) ADD_FAILURE() << "cannot register " << id;
  return {r->control, std::make_unique<fetch::ActiveDownloadGuard>(std::move(r->guard))};
}

TEST(Hooks, APageThatStartsLoadingCancelsOnlyItsOwnDownloads) {
  LibApp app;
  app.run([&](HeadlessHost& h) {
    auto active = app.app->state<fetch::ActiveDownloads>();
    auto mine = start(*active, "mine", "main");
    auto theirs = start(*active, "theirs", "other");

    // A finished load cancels nothing.
    h.page_load("main", PageLoadKind::finished, "trellis://localhost/index.html");
    EXPECT_FALSE(mine.control->cancelled());

    // A load that starts in "main" cancels the downloads owned by "main" and leaves those of
    // "other" running.
    h.page_load("main", PageLoadKind::started, "trellis://localhost/index.html");
    EXPECT_TRUE(mine.control->cancelled());
    EXPECT_FALSE(theirs.control->cancelled());
    // The entries stay until their downloads end.
    EXPECT_TRUE(active->is_active("mine"));
    h.request_exit(0);
  });
}

// Files of the system that note, at each deletion, whether the window-state file was there.
class DeletionWitness final : public ForwardingFiles {
 public:
  // The file whose presence is checked at each deletion.
  explicit DeletionWitness(fs::path watched) : watched_(std::move(watched)) {}

  // Returns a copy under the lock, since deletions may be recorded from a worker thread.
  std::vector<std::pair<fs::path, bool>> deletions() {
    std::lock_guard lock(mutex_);
    return deletions_;
  }

  // Notes whether the watched file exists before passing the deletion on, so the order of saving
  // and deleting can be checked afterwards.
  base::Result<void, platform::SysError> delete_file(const fs::path& p) override {
    {
      std::lock_guard lock(mutex_);
      deletions_.emplace_back(p, fs::exists(watched_));
    }
    return ForwardingFiles::delete_file(p);
  }

 private:
  fs::path watched_;
  std::mutex mutex_;
  std::vector<std::pair<fs::path, bool>> deletions_;
};

TEST(Hooks, QuitCancelsEveryDownloadAndDeletesItsPartialAfterTheWindowStateIsSaved) {
  // Made before the application, so that it outlives the sweep job on its blocking pool.
  std::unique_ptr<DeletionWitness> witness;
  // The witness replaces the app's file system, so every deletion the app makes passes through it.
  LibApp app;
  const fs::path state_file = app.app_data() / ".window-state.json";
  witness = std::make_unique<DeletionWitness>(state_file);
  app.env->files = witness.get();
  // Partial files, named with the suffix used for downloads in progress.
  const fs::path a = app.downloads() / "a.pdf.pelmdownload";
  const fs::path b = app.downloads() / "b.zip.pelmdownload";
  // The guards refer to the state: it must outlive them.
  std::shared_ptr<fetch::ActiveDownloads> active;
  std::vector<Registered> running;
  EXPECT_EQ(app.run([&](HeadlessHost& h) {
    active = app.app->state<fetch::ActiveDownloads>();
    running.push_back(start(*active, "a", "main"));
    running.push_back(start(*active, "b", "main"));
    for (const auto& [r, path] : {std::pair{&running[0], a}, std::pair{&running[1], b}}) {
      test_support::write_file(path, "part");
      // Ties each partial file to its download's control, so that the quit sweep can find and
      // delete it.
      fetch::set_shared_temp_path(*r->control, path);
    }
    ASSERT_TRUE(h.tray_menu_click("quit"));
    // The predicate is never true, so the host is pumped until the quit ends the run.
    h.pump_until([] { return false; });
  }),
            0);
  EXPECT_TRUE(fs::exists(state_file));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  for (auto& r : running) EXPECT_TRUE(r.control->cancelled());
  auto deletions = witness->deletions();
  // Exactly the two partial files were deleted, and the window-state file already existed at each
  // deletion.
  ASSERT_EQ(deletions.size(), 2u);
  for (const auto& [path, state_was_there] : deletions) {
    EXPECT_TRUE(state_was_there) << path;
  }
}

TEST(Hooks, ClosingTheWindowEndsWithZeroAndNothingPreventsAnExit) {
  LibApp app;
  EXPECT_EQ(app.run([](HeadlessHost& h) {
    // Closing the main window ends the run with 0 and saves the window state.
    h.close_window("main");
    h.pump_until([] { return false; });
  }),
            0);
  EXPECT_TRUE(fs::exists(app.app_data() / ".window-state.json"));

  LibApp asked;
  EXPECT_EQ(asked.run([](HeadlessHost& h) {
    // An exit requested with a code goes through unchanged, so run() returns 3.
    h.request_exit(3);
    h.pump_until([] { return false; });
  }),
            3);
}

TEST(Hooks, SmokeTestEndsAfterTheFirstFinishedLoad) {
  // Smoke runs end with 0 only when the window is undecorated. A decorated window, or a failing
  // question about the window's state, ends with 1.
  struct Row {
    const char* name;
    std::function<void(HeadlessHost&)> before_finish;
    int code;
  } rows[] = {
      {"undecorated", [](HeadlessHost&) {}, 0},
      {"decorated",
       [](HeadlessHost& h) {
         ASSERT_TRUE(
             h.window_command("main", {.kind = WindowCommandKind::set_decorations, .flag = true}));
       },
       1},
      {"question fails", [](HeadlessHost& h) { h.fail_window_state("main", "gone"); }, 1},
  };
  for (const auto& row : rows) {
    LibApp app({"--smoke-test"});
    bool still_running_after_start = false;
    const int code = app.run([&](HeadlessHost& h) {
      // A load that only starts must not end the smoke run.
      h.page_load("main", PageLoadKind::started, "trellis://localhost/index.html");
      h.pump();
      still_running_after_start = h.running();
      row.before_finish(h);
      h.page_load("main", PageLoadKind::finished, "trellis://localhost/index.html");
      h.pump_until([] { return false; });
    });
    EXPECT_EQ(code, row.code) << row.name;
    EXPECT_TRUE(still_running_after_start) << row.name;
    // A smoke run never writes the normal window-state file.
    EXPECT_FALSE(fs::exists(app.app_data() / ".window-state.json")) << row.name;
  }

  // Smoke mode saves its window state to a file of its own, apart from the normal one.
  LibApp app({"--smoke-test"});
  app.run([](HeadlessHost& h) {
    h.page_load("main", PageLoadKind::finished, "trellis://localhost/index.html");
    h.pump_until([] { return false; });
  });
  EXPECT_TRUE(fs::exists(app.app_data() / ".window-state-smoke.json"));
  EXPECT_FALSE(fs::exists(app.app_data() / ".window-state.json"));
}

TEST(Hooks, OutsideSmokeTestModeAFinishedLoadEndsNothing) {
  // "--smoke-test=1" isn't the exact flag, so the app runs in normal mode, and a finished load
  // leaves it running.
  LibApp app({"--smoke-test=1"});
  app.run([](HeadlessHost& h) {
    h.page_load("main", PageLoadKind::started, "trellis://localhost/index.html");
    h.page_load("main", PageLoadKind::finished, "trellis://localhost/index.html");
    h.pump();
    EXPECT_TRUE(h.running());
    h.request_exit(0);
  });
  EXPECT_TRUE(fs::exists(app.app_data() / ".window-state.json"));
  EXPECT_FALSE(fs::exists(app.app_data() / ".window-state-smoke.json"));
}

}  // namespace
