// The window settings the GTK host cannot honour are refused before any window exists, naming the
// window and the setting; the web views' profile folders are made while the host prepares, and
// windows that share one must agree on what belongs to it.
#include "trellis/host/gtk/host_impl.h"

#include <gtest/gtest.h>

#include "tests/gtk/session.h"

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using trellis::WindowConfig;
using trellis::gtk::detail::GtkHost;
using trellis::gtk::detail::refused_setting;

// Each row changes a default WindowConfig in one way and expects refused_setting to return exactly
// that message, or nothing when the host honours the setting; the row's name tags any failure.
TEST(WindowSettings, WhatTheHostCannotHonourIsRefused) {
  struct Row {
    const char* setting;
    std::function<void(WindowConfig&)> change;
    const char* refusal;  // nullptr: honoured
  } rows[] = {
      {"the framework's defaults", [](WindowConfig&) {}, nullptr},
      {"content protection", [](WindowConfig& w) { w.content_protected = true; },
       "content protection is not available: X11 lets any client capture a window"},
      {"browser extensions", [](WindowConfig& w) { w.browser_extensions = true; },
       "browser extensions are not available in WebKitGTK"},
      {"no shadow", [](WindowConfig& w) { w.shadow = false; },
       "the shadow cannot be switched off: on X11 only a compositor draws one"},
      {"browser arguments", [](WindowConfig& w) { w.browser_args = "--disable-gpu"; },
       "extra browser arguments are not available in WebKitGTK"},
      {"empty browser arguments", [](WindowConfig& w) { w.browser_args = ""; }, nullptr},
      {"a dark theme", [](WindowConfig& w) { w.theme = trellis::Theme::dark; },
       "a theme of its own is not available: GTK's theme is the whole process's"},
      {"a light theme", [](WindowConfig& w) { w.theme = trellis::Theme::light; },
       "a theme of its own is not available: GTK's theme is the whole process's"},
      {"https for the own origin", [](WindowConfig& w) { w.use_https_scheme = true; },
       "the own origin's scheme cannot be https: WebKitGTK answers https itself"},
      {"on top and at the bottom",
       [](WindowConfig& w) { w.always_on_top = w.always_on_bottom = true; },
       "a window cannot be always on top and always at the bottom"},
      {"minimum above maximum",
       [](WindowConfig& w) {
         // Only the width is over the maximum (800 > 700) while the height is under (600 < 900),
         // and the row still expects a refusal.
         w.min_size = trellis::Size{800, 600};
         w.max_size = trellis::Size{700, 900};
       },
       "the minimum size is larger than the maximum size"},
      {"minimum and maximum alike",
       [](WindowConfig& w) {
         // Equal bounds do not count as a minimum above the maximum.
         w.min_size = w.max_size = trellis::Size{800, 600};
       },
       nullptr},
      {"on top", [](WindowConfig& w) { w.always_on_top = true; }, nullptr},
      {"at the bottom", [](WindowConfig& w) { w.always_on_bottom = true; }, nullptr},
      {"private, no scripts, own agent and proxy",
       [](WindowConfig& w) {
         w.incognito = true;
         w.scripts_enabled = false;
         w.user_agent = "UA";
         w.proxy_url = "http://127.0.0.1:3128";
       },
       nullptr},
      {"no frame, fixed, never focused",
       [](WindowConfig& w) {
         w.decorations = w.resizable = w.maximizable = w.minimizable = w.closable = false;
         w.focus = w.focusable = false;
       },
       nullptr},
  };
  for (const Row& row : rows) {
    WindowConfig w;
    row.change(w);
    auto refused = refused_setting(w);
    if (row.refusal) {
      // value_or turns a missing refusal into visible text, so the failure shows "(honoured)"
      // rather than an empty optional.
      EXPECT_EQ(refused.value_or("(honoured)"), row.refusal) << row.setting;
    } else {
      EXPECT_EQ(refused, std::nullopt) << row.setting;
    }
  }
}

// Prepares a host of its own (the real one, on the display of the test's session) for these
// windows and the application's profile folder.
trellis::Status prepare(const std::vector<WindowConfig>& windows,
                        const trellis::PathResult& profile) {
  // A fresh host for each call, so no host state carries over between rows.
  GtkHost host{trellis::gtk::Settings{}};
  return host.prepare(windows, profile);
}

// Builds a default window with the given label, then applies `change` when one is given.
WindowConfig window(const char* label, std::function<void(WindowConfig&)> change = {}) {
  WindowConfig w;
  w.label = label;
  if (change) change(w);
  return w;
}

TEST(WindowSettings, ProfilesAreMadeWhenPreparedOrTheStartIsRefused) {
  // Preparing needs GTK, so without a display the test is skipped rather than failed.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  gtk_e2e::TempHome home;
  const fs::path app = home.path() / "app" / "webview";
  // A plain file where a folder is wanted: creating anything beneath it fails with ENOTDIR, the
  // "Not a directory" in the expected messages.
  const fs::path blocked = home.path() / "a-file";
  std::ofstream(blocked) << "in the way";
  struct Row {
    const char* name;
    std::vector<WindowConfig> windows;
    trellis::PathResult profile;
    std::string refusal;  // "": prepared
  } rows[] = {
      {"one window", {window("main")}, app, ""},
      {"two windows, one profile", {window("main"), window("side")}, app, ""},
      {"own folders and proxies",
       {window("main",
               [&](WindowConfig& w) {
                 // Windows with folders of their own are separate profiles, so different proxies
                 // are allowed here, unlike the later row where both windows share `app`.
                 w.data_directory = home.path() / "one";
                 w.proxy_url = "http://127.0.0.1:3128";
               }),
        window("side",
               [&](WindowConfig& w) {
                 w.data_directory = home.path() / "two";
                 w.proxy_url = "socks5://127.0.0.1:1080";
               })},
       app,
       ""},
      {"one profile, two proxies",
       {window("main"), window("side", [](WindowConfig& w) { w.proxy_url = "http://p:1"; })},
       app,
       "window `side`: windows that share the web view profile `" + app.string() +
           "` must share its proxy too"},
      {"a proxy that is no URL",
       {window("main", [](WindowConfig& w) { w.proxy_url = "not a url"; })},
       app,
       "window `main`: the proxy `not a url` is not a URL"},
      {"no profile folder known",
       {window("main")},
       base::unexpected(std::string("$HOME is not set")),
       "window `main`: no folder for the web view profile: $HOME is not set"},
      {"a file in the way",
       {window("main")},
       blocked / "webview",
       "window `main`: the web view profile folder `" + (blocked / "webview" / "data").string() +
           "` cannot be set up: Not a directory"},
      {"an own folder in the way",
       {window("main", [&](WindowConfig& w) { w.data_directory = blocked; })},
       app,
       "window `main`: the web view profile folder `" + (blocked / "data").string() +
           "` cannot be set up: Not a directory"},
      {"a window made later is refused too",
       {window("main"), window("later",
                               [](WindowConfig& w) {
                                 // A window that is not created at start is still checked while
                                 // the host prepares.
                                 w.create = false;
                                 w.content_protected = true;
                               })},
       app,
       "window `later`: content protection is not available: X11 lets any client capture a window"},
  };
  // Rows run in order against the same folders, so the profile made by an earlier row already
  // exists in later ones.
  for (const Row& row : rows) {
    auto prepared = prepare(row.windows, row.profile);
    if (row.refusal.empty()) {
      EXPECT_TRUE(prepared.ok()) << row.name << ": " << prepared.error();
      for (const auto& w : row.windows) {
        // A window without its own data_directory uses the application's profile folder; every
        // window's folder must get data and cache subfolders.
        const fs::path dir = w.data_directory.value_or(app);
        EXPECT_TRUE(fs::is_directory(dir / "data") && fs::is_directory(dir / "cache"))
            << row.name << ": " << dir;
      }
    } else {
      // An unexpected success is compared as the text "(prepared)", so the failure message shows
      // it.
      EXPECT_EQ(prepared.ok() ? std::string("(prepared)") : prepared.error(), row.refusal)
          << row.name;
    }
  }
}

}  // namespace
