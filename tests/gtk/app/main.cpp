// The GTK host's test app: a small Trellis application on the real host that runs one scenario
// and writes what it saw into a report (JSON lines) for the e2e suite.
//
//   gtk_test_app <scenario> <report file> [<screenshot file>]
//
// Scenarios:
//   page    the test page drives app, core and plugin commands, channels, raw bodies, events;
//           a picture is taken; then a page of another origin tries its luck. Ends with 7.
//   window  the window's changes and queries against the window manager. Ends with 3.
//   tray    tray clicks and menu items. Ends with 5.
//   close   the page closes its window while a call of it is still in flight; its web process
//           ends, the late answer harms nothing, then the hidden second window is closed and
//           the application ends by itself with 0.
//   hidden  a hidden window loads its page; a counter in the page's storage goes up by one;
//           waits for SIGTERM and ends with 0.
//   drop    files dragged from a plain GTK window: onto a window that handles dropped files
//           itself (the page hears the framework's events), onto one that leaves them to the
//           page (the web's own drop), and over the first and away. Ends with 9.
//
// The app drives the pointer and the keys itself (the X server's test extension), one step at a
// time: each waits for what the one before brought about (the page saw the press, the window
// manager moved the window, the drop target took the drag), never for a fixed time.
//   settings  windows made from the application context's window settings, one group of
//           changed settings each, for the suite to look at through the window system; reports
//           the windows made, each finished load and what each page saw; waits for SIGTERM.
#include "context/application_context.h"
#include "tests/gtk/app/support.h"
#include "tests/gtk/page_server.h"
#include "trellis/app.h"
#include "trellis/host/gtk/gtk_host.h"
#include "trellis/invoke.h"
#include "trellis/plugin.h"
#include "trellis/runtime.h"
#include "trellis/tray.h"

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

namespace {

namespace json = boost::json;
using namespace gtk_test;

struct Options {
  std::string scenario;
  std::string report;
  std::string screenshot;
};

json::value state_json(const trellis::WebviewWindow& w) {
  auto s = w.state();
  if (!s) return json::string(s.error());
  return json::object{{"visible", s->visible},
                      {"focused", s->focused},
                      {"minimized", s->minimized},
                      {"maximized", s->maximized},
                      {"fullscreen", s->fullscreen},
                      {"decorated", s->decorated},
                      {"inner", {s->inner_size.width, s->inner_size.height}},
                      {"outer", {s->outer_size.width, s->outer_size.height}},
                      {"inner_at", {s->inner_position.x, s->inner_position.y}},
                      {"outer_at", {s->outer_position.x, s->outer_position.y}}};
}

// A plugin of the test: one granted command, one that is not granted, and the geometry it puts
// on the window before it is shown (as the window-state persistence does).
class Probe : public trellis::Plugin {
 public:
  explicit Probe(Report& report, bool restore) : report_(report), restore_(restore) {}
  std::string name() const override { return "probe"; }
  bool handle_command(trellis::App&, trellis::InvokeRecord& r) override {
    if (r.plugin_command() == "ping") {
      r.resolver.resolve("pong");
      return true;
    }
    if (r.plugin_command() == "secret") {
      r.resolver.resolve("the gate let this through");
      return true;
    }
    return false;
  }
  // Unguarded, unlike the framework's own script: it shows where the host injects at all.
  std::string page_script() const override { return "window.__probeInjected = true;"; }
  void on_window_created(trellis::App&, const trellis::WebviewWindow& w) override {
    if (!restore_) return;
    bool ok = w.set_size({900, 650}) && w.set_position({120, 90});
    auto s = w.state();
    ok = ok && s && !s->visible && s->inner_size == trellis::Size{900, 650} &&
         s->outer_position == trellis::Position{120, 90};
    report_.add("hidden_window_reports_restored_geometry", ok, state_json(w));
  }

 private:
  Report& report_;
  bool restore_;
};

trellis::Config make_config(const std::string& scenario) {
  trellis::Config c;
  c.identifier = "art.test.trellis.gtk";
  c.product_name = "Trellis GTK Test";
  c.version = "0.9.0";
  c.package = {"Trellis GTK Test", "0.9.0", "", "", ""};
  trellis::WindowConfig w;
  w.url = scenario == "hidden" || scenario == "page" || scenario == "close" ? scenario + ".html"
                                                                           : "window.html";
  w.title = "trellis-gtk-test-" + scenario + "-" + std::to_string(::getpid());
  w.size = {1000, 700};
  w.min_size = trellis::Size{800, 600};
  w.position = trellis::Position{60, 40};
  w.visible = false;
  w.decorations = false;
  w.background = trellis::Rgba{25, 17, 14, 255};
  w.file_drop = false;
  c.windows.push_back(w);
  if (scenario == "close") {
    w.label = "side";
    w.url = "window.html";
    w.title += "-side";
    c.windows.push_back(w);
  }
  if (scenario == "drop") {
    c.windows[0].url = "drop.html";
    c.windows[0].file_drop = true;
    c.windows[0].size = {500, 400};
    c.windows[0].min_size = trellis::Size{200, 100};
    w = c.windows[0];
    w.label = "web";
    w.title += "-web";
    w.file_drop = false;
    w.position = trellis::Position{600, 40};
    c.windows.push_back(w);
  }
  c.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  c.assets = std::make_shared<FolderAssets>(TRELLIS_GTK_TEST_PAGE_DIR);
  for (const char* key :
       {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
        "plugin:window|is_decorated", "plugin:window|inner_size", "plugin:window|title",
        "plugin:window|start_dragging", "plugin:window|close", "plugin:probe|ping"}) {
    c.grant.granted[key] = {trellis::GrantEntry{trellis::OriginKind::local, {"main"}, {}, {}}};
    if (scenario == "drop") c.grant.granted[key][0].windows.push_back("web");
  }
  return c;
}

// The windows of the settings scenario: the product's window settings with a group changed in
// each, as the application context would carry them, turned into the framework's by the
// context's own conversion. `home` holds the data directories; `proxy` is a loopback server.
std::vector<trellis::WindowConfig> settings_windows(const std::string& home, std::uint16_t proxy) {
  using context::MainWindowSettings;
  const MainWindowSettings product = context::make_main_window_settings(context::make_identity());
  auto window = [&](const char* label, std::function<void(MainWindowSettings&)> change) {
    MainWindowSettings m = product;
    m.label = label;
    m.page = "settings.html";
    m.title = std::string("settings-") + label + "-" + std::to_string(::getpid());
    m.visible = true;
    m.size = {500, 400};
    m.min_size = {200, 100};
    change(m);
    return context::to_window_config(m);
  };
  return {
      window("top",
             [](auto& m) {
               m.size = {700, 500};
               m.min_size = {600, 400};
               m.max_size = context::Size{900, 650};
               m.position = context::Position{30, 40};
               m.always_on_top = m.visible_on_all_workspaces = m.skip_taskbar = true;
               m.maximizable = m.minimizable = false;
               m.background = {10, 200, 30, 255};
             }),
      window("bottom",
             [](auto& m) {
               m.always_on_bottom = m.center = m.decorations = true;
               m.focusable = m.resizable = m.closable = false;
             }),
      window("full", [](auto& m) { m.fullscreen = true; }),
      window("max", [](auto& m) { m.maximized = true; }),
      window("clear", [](auto& m) { m.transparent = true; }),
      window("quiet",
             [](auto& m) {
               m.focus = false;
               m.position = context::Position{700, 560};
             }),
      window("zoom",
             [](auto& m) {
               m.zoom_hotkeys = true;
               m.position = context::Position{30, 560};
             }),
      window("hidden", [](auto& m) { m.visible = false; }),
      window("ua",
             [&](auto& m) {
               m.visible = false;
               m.user_agent = "PelmSettingsTest/1.0";
               m.data_directory = home + "/custom-profile";
             }),
      window("private",
             [](auto& m) {
               m.visible = false;
               m.incognito = true;
             }),
      window("noscript",
             [](auto& m) {
               m.visible = false;
               m.scripts_enabled = false;
             }),
      window("later", [](auto& m) { m.create_at_start = false; }),
      window("proxied",
             [&](auto& m) {
               m.visible = false;
               m.page = "http://pelm-proxy-test.invalid/settings.html";
               m.proxy_url = "http://127.0.0.1:" + std::to_string(proxy);
               m.data_directory = home + "/proxied-profile";
             }),
  };
}

trellis::Icon red_square() {
  trellis::Icon icon;
  icon.width = icon.height = 16;
  for (int i = 0; i < 16 * 16; ++i) icon.rgba.insert(icon.rgba.end(), {220, 40, 40, 255});
  return icon;
}

struct TestApp {
  Options options;
  Report report;
  std::unique_ptr<Input> input;
  std::vector<std::pair<std::string, std::string>> loads;  // kind, url
  std::unique_ptr<gtk_e2e::PageServer> foreign;
  std::optional<std::string> foreign_results;  // what the page of the other origin reported
  std::optional<trellis::App> the_app;
  std::unique_ptr<Steps> steps;
  std::vector<std::string> tray_events;
  std::optional<json::value> drag;  // what the page's start_dragging answered
  std::set<std::string> reported;   // the checks the pages reported
  // "focused", "moved x,y", "resized wxh", "drag-enter main x,y" (and over, drop, leave)
  std::vector<std::string> window_events;
  // A call the app holds unanswered, and whether its release was asked for before it came.
  std::optional<trellis::Resolver> held;
  bool release_asked = false;
  // The drag of the drop scenario's source while it runs, and how many drags ended.
  GdkDragContext* source_drag = nullptr;
  int drags_ended = 0;
  // While set, every configure event of the window is preceded by a geometry query.
  bool query_before_configure = false;
  std::function<void()> query;

  explicit TestApp(Options o) : options(std::move(o)), report(options.report) {}

  bool command(trellis::InvokeRecord& r);
  void window_steps(trellis::App& app);
  void tray_steps(trellis::App app);
  void drop_steps(trellis::App app, GtkWidget* source);
  void foreign_report(trellis::App& app, const std::string& body);
  void finish_page(trellis::App& app);
  void after_close(trellis::App app);
  int web_processes_before_close = -1;
};

// A condition polled on the main loop until it holds or the far-off bound is reached; `done`
// then gets whether it held.
void when(std::function<bool()> holds, std::function<void(bool)> done) {
  struct Wait {
    std::function<bool()> holds;
    std::function<void(bool)> done;
    gint64 deadline;
  };
  auto* wait = new Wait{std::move(holds), std::move(done),
                        g_get_monotonic_time() + gint64{far_off_ms} * 1000};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto& w = *static_cast<Wait*>(data);
        const bool held = w.holds();
        if (!held && g_get_monotonic_time() < w.deadline) return G_SOURCE_CONTINUE;
        w.done(held);
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer data) { delete static_cast<Wait*>(data); });
}

// The page's window is gone with its call still held: the call is answered now, to a request
// WebKit has stopped, which must harm nothing. The closed window's web process ends (it is
// killed, not left to a watchdog); then the last window goes too.
void TestApp::after_close(trellis::App app) {
  if (held) {
    std::exchange(held, std::nullopt)->resolve("late");
  } else {
    report.add("call_held_at_close", false);
  }
  // After the answer: it reaches the host through the same queue.
  app.post_to_main([this](trellis::App& app) {
    when([this] { return children_named("WebKitWebProces") == web_processes_before_close - 1; },
         [this, app](bool ended) {
           report.add("closed_window_web_process_ended", ended,
                      json::array{web_processes_before_close, children_named("WebKitWebProces")});
           auto side = app.get_webview_window("side");
           report.add("late_answer_harmed_nothing", side && side->state().ok());
           if (side) (void)side->close();
         });
  });
}

// [r, g, b] of a point of the screen, as the X server has it.
json::value screen_colour(int x, int y) {
  GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!p) return nullptr;
  const guchar* px = gdk_pixbuf_read_pixels(p);
  json::array rgb{px[0], px[1], px[2]};
  g_object_unref(p);
  return rgb;
}

bool TestApp::command(trellis::InvokeRecord& r) {
  const std::string& c = r.command;
  if (c == "echo") {
    r.resolver.resolve(json::object{{"args", r.json_body() ? *r.json_body() : json::value()},
                                    {"webview", r.webview.label()},
                                    {"origin", r.origin},
                                    {"own", r.own_origin}});
  } else if (c == "report") {
    auto check = trellis::arg_string(r, "check");
    auto ok = trellis::arg_bool(r, "ok");
    auto detail = trellis::arg_value(r, "detail");
    if (!check || !ok || !detail) return r.resolver.reject("bad report"), true;
    report.add(*check, *ok, **detail);
    reported.insert(*check);
    r.resolver.resolve();
  } else if (c == "stream") {
    auto channel = trellis::arg_channel(r, "channel");
    auto count = trellis::arg_u64(r, "count");
    if (!channel) return r.resolver.reject(channel.error()), true;
    if (!count) return r.resolver.reject(count.error()), true;
    // Sent from a worker, every tenth too large to travel inline.
    boost::asio::post(trellis::runtime().blocking_pool(),
                      [ch = *channel, n = *count, resolver = r.resolver] {
                        for (std::uint64_t i = 0; i < n; ++i) {
                          std::string pad(i % 10 == 9 ? 20000 : 10, 'x');
                          ch.send(R"({"i":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}");
                        }
                        resolver.resolve(n);
                      });
  } else if (c == "bytes") {
    const trellis::Bytes* raw = r.raw_body();
    if (!raw) return r.resolver.reject("expected bytes"), true;
    std::uint32_t sum = 0;
    for (auto b : *raw) sum += b;
    r.resolver.resolve(json::object{{"size", raw->size()},
                                    {"sum", sum},
                                    {"probe", r.headers.get("X-Probe").value_or("")},
                                    {"type", r.headers.get("Content-Type").value_or("")}});
  } else if (c == "hold") {
    // Answered only when let go ("release", or the window's end in the close scenario); the
    // page hears that the call is held.
    if (release_asked) {
      release_asked = false;
      r.resolver.resolve("released");
    } else {
      held = r.resolver;
      (void)r.app.emit("held", nullptr);
    }
  } else if (c == "release") {
    r.resolver.resolve();
    if (held) {
      std::exchange(held, std::nullopt)->resolve("released");
    } else {
      release_asked = true;
    }
  } else if (c == "emit_back") {
    auto text = trellis::arg_string(r, "text");
    if (!text) return r.resolver.reject(text.error()), true;
    auto sent = r.app.emit("native-ping", json::object{{"text", *text}});
    if (!sent) return r.resolver.reject(sent.error()), true;
    r.resolver.resolve();
  } else if (c == "screenshot") {
    // Once the screen shows what the page painted last: the colour at a point of the page.
    auto x = trellis::arg_u64(r, "x");
    auto y = trellis::arg_u64(r, "y");
    auto colour = trellis::arg_value(r, "colour");
    auto state = r.webview.window() ? r.webview.window()->state()
                                    : base::Result<trellis::WindowState, std::string>(
                                          base::unexpected(std::string("no window")));
    if (!x || !y || !colour || !state) return r.resolver.reject("bad screenshot request"), true;
    const int sx = state->inner_position.x + static_cast<int>(*x);
    const int sy = state->inner_position.y + static_cast<int>(*y);
    const json::value want = **colour;
    when([sx, sy, want] { return screen_colour(sx, sy) == want; },
         [this, resolver = r.resolver, sx, sy](bool painted) {
           spawn({"import", "-window", "root", options.screenshot},
                 [this, resolver, painted, sx, sy](int status) {
                   report.add("screenshot_taken", painted && status == 0,
                              json::object{{"picture", options.screenshot},
                                           {"painted", painted},
                                           {"seen", screen_colour(sx, sy)}});
                   resolver.resolve();
                 });
         });
  } else if (c == "web_processes") {
    web_processes_before_close = children_named("WebKitWebProces");
    r.resolver.resolve(web_processes_before_close);
  } else if (c == "dragging") {
    auto error = trellis::arg_value(r, "error");
    if (!error) return r.resolver.reject(error.error()), true;
    drag = **error;
    r.resolver.resolve();
  } else if (c == "foreign_url") {
    r.resolver.resolve(json::string("http://127.0.0.1:" + std::to_string(foreign->port()) +
                                    "/foreign.html"));
  } else {
    return false;
  }
  return true;
}

void TestApp::foreign_report(trellis::App& app, const std::string& body) {
  foreign_results = body;
  finish_page(app);
}

// Once the page of the other origin has reported and finished loading (it may report first):
// its results, and the load events of both pages.
void TestApp::finish_page(trellis::App& app) {
  const std::string other = "http://127.0.0.1:" + std::to_string(foreign->port()) + "/foreign.html";
  auto has = [&](const std::string& entry) {
    for (const auto& [kind, url] : loads) {
      if (kind + " " + url == entry) return true;
    }
    return false;
  };
  if (!foreign_results || !has("finished " + other)) return;
  boost::system::error_code ec;
  json::value results = json::parse(*foreign_results, ec);
  if (ec || !results.is_array()) {
    report.add("foreign_report", false, json::string(*foreign_results));
  } else {
    for (const auto& row : results.as_array()) {
      const auto& o = row.as_object();
      report.add(o.at("check").as_string(), o.at("ok").as_bool(), o.at("detail"));
    }
  }
  // Both pages were reported loading and loaded, with their URLs.
  json::array seen;
  for (const auto& [kind, url] : loads) seen.push_back(json::string(kind + " " + url));
  report.add("page_load_events",
             has("started trellis://localhost/page.html") &&
                 has("finished trellis://localhost/page.html") && has("started " + other),
             seen);
  foreign_results.reset();
  app.exit(7);
}

// Before GTK handles a configure event of the window, while the app asks for it: a query then
// reads the new geometry from the window system ahead of the event.
void query_first(GdkEvent* event, gpointer data) {
  auto& t = *static_cast<TestApp*>(data);
  if (event->type == GDK_CONFIGURE && t.query_before_configure && t.query) t.query();
  gtk_main_do_event(event);
}

void TestApp::window_steps(trellis::App& app) {
  auto w = *app.get_webview_window("main");
  auto s = [w] { return w.state().value(); };
  auto screen = [w] { return w.current_monitor(); };
  auto detail = [w] { return state_json(w); };
  using P = trellis::Position;
  using S = trellis::Size;
  query = [w] { (void)w.state(); };
  gdk_event_handler_set(query_first, this, nullptr);
  auto shared = std::make_shared<P>();  // where the window was when the drag began
  auto press = std::make_shared<P>();   // where the button went down
  // The events since the action of the step that marked them.
  auto mark = std::make_shared<std::size_t>(0);
  auto marked = [this, mark](std::function<void()> act) {
    return [this, mark, act] {
      *mark = window_events.size();
      act();
    };
  };
  auto seen = [this](std::string event) {
    return [this, event] {
      return std::find(window_events.begin(), window_events.end(), event) != window_events.end();
    };
  };
  auto seen_since = [this, mark](std::string event) {
    return [this, mark, event] {
      return std::find(window_events.begin() + static_cast<long>(*mark), window_events.end(),
                       event) != window_events.end();
    };
  };
  auto events = [this, mark] {
    json::array a;
    for (auto e = window_events.begin() + static_cast<long>(*mark); e != window_events.end(); ++e) {
      a.push_back(json::string(*e));
    }
    return json::value(a);
  };
  // start_dragging called once, its outcome judged: a second call would find the press spent.
  auto dragged = std::make_shared<bool>(false);
  auto drag_once = [w, dragged] {
    *dragged = w.start_dragging().ok();
    return true;
  };
  auto drag_refused = [dragged] { return !*dragged; };
  std::vector<Step> list = {
      {"shown_where_restored", nullptr,
       [s] { auto t = s(); return t.visible && t.outer_position == P{120, 90} && t.inner_size == S{900, 650}; },
       detail},
      {"monitor_known", nullptr,
       [screen] { auto m = screen(); return m && m->size == S{1280, 1024} && !m->name.empty(); },
       nullptr},
      {"focus", [w] { (void)w.set_focus(); }, [s] { return s().focused; }, detail},
      {"focus_reported", nullptr, seen("focused"), events},
      {"maximize", [w] { (void)w.toggle_maximize(); },
       [s] { auto t = s(); return t.maximized && t.inner_size.width > 1200; }, detail},
      {"unmaximize", [w] { (void)w.toggle_maximize(); },
       [s] { auto t = s(); return !t.maximized && t.inner_size == S{900, 650} && t.outer_position == P{120, 90}; },
       detail},
      {"minimize", [w] { (void)w.minimize(); }, [s] { return s().minimized; }, detail},
      {"unminimize", [w] { (void)w.unminimize(); (void)w.set_focus(); },
       [s] { auto t = s(); return !t.minimized && t.visible; }, detail},
      {"minimum_size_holds", [w] { (void)w.set_size({400, 300}); },
       [s] { return s().inner_size == S{800, 600}; }, detail},
      {"resize", marked([w] { (void)w.set_size({900, 650}); }),
       [s] { return s().inner_size == S{900, 650}; }, detail},
      {"resize_reported", nullptr, seen_since("resized 900x650"), events},
      {"move", marked([w] { (void)w.set_position({200, 150}); }),
       [s] { return s().outer_position == P{200, 150}; }, detail},
      {"move_reported", nullptr, seen_since("moved 200,150"), events},
      {"hide", [w] { (void)w.hide(); }, [s] { return !s().visible; }, detail},
      {"show_in_the_same_place", [w] { (void)w.show(); },
       [s] { auto t = s(); return t.visible && t.outer_position == P{200, 150}; }, detail},
      {"fullscreen", [w] { (void)w.set_fullscreen(true); },
       [s] { auto t = s(); return t.fullscreen && t.inner_size == S{1280, 1024}; }, detail},
      {"leave_fullscreen", [w] { (void)w.set_fullscreen(false); },
       [s] { auto t = s(); return !t.fullscreen && t.inner_size == S{900, 650}; }, detail},
      {"decorations_on", [w] { (void)w.set_decorations(true); },
       [s] { auto t = s(); return t.decorated && t.outer_size.height > t.inner_size.height; }, detail},
      {"decorations_off", [w] { (void)w.set_decorations(false); },
       [s] { auto t = s(); return !t.decorated && t.outer_size == t.inner_size; }, detail},
      // A query that runs after the window system changed the window and before its configure
      // event is handled takes nothing from the event.
      {"resize_reported_past_a_query", marked([this, w] {
         query_before_configure = true;
         (void)w.set_size({850, 620});
       }),
       seen_since("resized 850x620"), events},
      {"move_reported_past_a_query",
       marked([this, s] { input->move_window(toplevel_titled(s().title), 220, 170); }),
       seen_since("moved 220,170"), events},
      {"drag_without_a_press_fails", [this] { query_before_configure = false; }, drag_once, nullptr,
       drag_refused},
      // The page's drag area listens for presses.
      {"page_ready", nullptr, [this] { return reported.count("ready:main") > 0; }, nullptr},
      // The page calls start_dragging on a press in its drag area; the window manager then
      // moves the window with the pointer for as long as the button stays down.
      {"drag_starts_on_a_press",
       [this, s, shared, press] {
         drag.reset();
         auto t = s();
         *shared = t.outer_position;
         *press = P{t.inner_position.x + 300, t.inner_position.y + 20};
         input->move(press->x, press->y);
         input->press(1);
       },
       [this] { return drag.has_value(); },
       [this] { return drag ? *drag : json::value("no answer"); },
       [this] { return drag->is_null(); }},
      // The window manager follows the pointer once it has taken the press over, which it does
      // in its own time: until the window moved, the pointer goes on moving to the same place,
      // as a hand would.
      {"drag_moves_the_window", [this, press] { input->move(press->x + 150, press->y + 100); },
       [this, s, shared, press] {
         if (s().outer_position == P{shared->x + 150, shared->y + 100}) return true;
         input->move(press->x + 149, press->y + 99);
         input->move(press->x + 150, press->y + 100);
         return false;
       },
       detail},
      // The window manager took the release: the press is over all the same.
      {"drag_after_the_release_fails", [this] { input->release(1); }, drag_once, nullptr,
       drag_refused},
  };
  steps = std::make_unique<Steps>(report, std::move(list), [app] { app.exit(3); });
  steps->start();
}

// A plain GTK window that offers a file when it is dragged from, as a file manager would; the
// app hears when a drag of it begins and when it ends.
GtkWidget* make_drag_source(const std::string& file, TestApp& t) {
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(source), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 100);
  gtk_window_move(GTK_WINDOW(source), 60, 500);
  gtk_container_add(GTK_CONTAINER(source), gtk_label_new("끌어 놓을 파일"));
  static GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  using DataGet = void (*)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer);
  DataGet give = [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                    gpointer uri) {
    gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  g_signal_connect_data(
      source, "drag-data-get", G_CALLBACK(give), g_filename_to_uri(file.c_str(), nullptr, nullptr),
      [](gpointer uri, GClosure*) { g_free(uri); }, GConnectFlags(0));
  using DragEdge = void (*)(GtkWidget*, GdkDragContext*, gpointer);
  DragEdge began = [](GtkWidget*, GdkDragContext* context, gpointer data) {
    auto& t = *static_cast<TestApp*>(data);
    if (t.source_drag) g_object_unref(t.source_drag);
    t.source_drag = GDK_DRAG_CONTEXT(g_object_ref(context));
  };
  DragEdge ended = [](GtkWidget*, GdkDragContext*, gpointer data) {
    auto& t = *static_cast<TestApp*>(data);
    if (t.source_drag) g_object_unref(t.source_drag);
    t.source_drag = nullptr;
    ++t.drags_ended;
  };
  g_signal_connect(source, "drag-begin", G_CALLBACK(began), &t);
  g_signal_connect(source, "drag-end", G_CALLBACK(ended), &t);
  gtk_widget_show_all(source);
  return source;
}

void TestApp::drop_steps(trellis::App app, GtkWidget* source) {
  // The framework's events since the drag began, and the drags ended before it.
  auto mark = std::make_shared<std::size_t>(0);
  auto ended = std::make_shared<int>(0);
  auto seen = [this, mark](std::string event) {
    return std::function<bool()>([this, mark, event] {
      return std::find(window_events.begin() + static_cast<long>(*mark), window_events.end(),
                       event) != window_events.end();
    });
  };
  auto pages_have = [this](std::vector<std::string> checks) {
    return std::function<bool()>([this, checks] {
      return std::all_of(checks.begin(), checks.end(),
                         [this](const std::string& c) { return reported.count(c) > 0; });
    });
  };
  // A press on the source and a move past the drag threshold.
  Stage begin{"drag began",
              [this, mark, ended] {
                *mark = window_events.size();
                *ended = drags_ended;
                input->move(160, 550);
                input->press(1);
                input->move(170, 540);
              },
              [this] { return source_drag != nullptr; }};
  auto to = [this](int x, int y, std::string what, std::function<bool()> until) {
    return Stage{std::move(what), [this, x, y] { input->move(x, y); }, std::move(until)};
  };
  // The drag is over once the source heard of its end and the page of what it got.
  auto let_go = [this, ended](std::function<bool()> page) {
    return Stage{"let go", [this] { input->release(1); },
                 [this, ended, page] { return drags_ended > *ended && page(); }};
  };
  // Into the window that takes files itself and over it twice, each move once the one before
  // was reported: the positions are in the window, which is at (60, 40).
  const std::vector<Stage> over_main = {
      to(290, 260, "entered", seen("drag-enter main 230,220")),
      to(310, 240, "over", seen("drag-over main 250,200")),
      to(315, 245, "over again", seen("drag-over main 255,205")),
  };
  std::vector<Stage> framework{begin};
  framework.insert(framework.end(), over_main.begin(), over_main.end());
  framework.push_back(let_go(
      pages_have({"event-drag-enter:main", "event-drag-over:main", "event-drag-drop:main"})));
  // The page of the other window takes the drag itself: let go once the page took the drag in
  // (the web view has the data then) and the source heard that it would be copied.
  auto copied = [this] {
    return source_drag && gdk_drag_context_get_selected_action(source_drag) == GDK_ACTION_COPY;
  };
  auto page_took = pages_have({"web-dragenter:web"});
  std::vector<Stage> web{
      begin,
      to(850, 240, "entered", [copied, page_took] { return page_took() && copied(); }),
      let_go(pages_have({"web-drop:web"})),
  };
  std::vector<Stage> away{begin};
  away.insert(away.end(), over_main.begin(), over_main.end());
  away.push_back(to(150, 560, "left", seen("drag-leave main")));
  away.push_back(let_go(pages_have({"event-drag-leave:main"})));

  auto on_screen = [this, app, source] {
    for (const char* label : {"main", "web"}) {
      auto w = app.get_webview_window(label);
      auto s = w ? w->state()
                 : base::Result<trellis::WindowState, std::string>(
                       base::unexpected(std::string("no window")));
      if (!s || !input->viewable(toplevel_titled(s->title))) return false;
    }
    return input->viewable(source).has_value();
  };
  std::vector<Step> list = {
      {"pages_ready", nullptr,
       [pages_have, on_screen] {
         return pages_have({"ready:main", "ready:web"})() && on_screen();
       },
       nullptr},
      staged("dropped_where_the_framework_takes_files", framework),
      staged("dropped_where_the_page_takes_them", web),
      staged("dragged_over_and_away", away),
      // Whatever else a drag gave the pages came before what they hear now.
      {"pages_reported_all", [app] { (void)app.emit("flush", nullptr); },
       pages_have({"flushed:main", "flushed:web"}), nullptr},
  };
  steps = std::make_unique<Steps>(report, std::move(list), [app] { app.exit(9); });
  steps->start();
}

void TestApp::tray_steps(trellis::App app) {
  // Each step looks at the events that came after its own action.
  auto mark = std::make_shared<std::size_t>(0);
  auto since = [this, mark] {
    return std::vector<std::string>(tray_events.begin() + static_cast<long>(*mark), tray_events.end());
  };
  // In the middle of the icon, wherever the tray put it.
  auto click = [this, mark](unsigned button, int count) {
    return [this, mark, button, count] {
      *mark = tray_events.size();
      if (auto r = input->viewable(tray_plug())) {
        input->move(r->x + r->width / 2, r->y + r->height / 2);
      }
      input->click(button, count);
    };
  };
  auto keys = [this](const char* first, const char* second) {
    return [this, first, second] {
      input->key(first);
      input->key(second);
    };
  };
  auto seen = [since](std::vector<std::string> want) {
    return std::function<bool()>([since, want] {
      std::size_t at = 0;
      for (const auto& e : since()) {
        if (at < want.size() && e == want[at]) ++at;
      }
      return at == want.size();
    });
  };
  auto events = [since] {
    json::array a;
    for (const auto& e : since()) a.push_back(json::string(e));
    return json::value(a);
  };
  // The menu pops up in the handler of the right button's release.
  auto menu_up = [seen] {
    return [up = seen({"click right down", "click right up"})] { return up() && menu_shown(); };
  };
  // It would pop up in the handler of the release, before the loop turns again: once the
  // release was seen, it is not there and no item was chosen.
  auto no_menu = [since] {
    for (const auto& e : since()) {
      if (e.rfind("menu ", 0) == 0) return false;
    }
    return !menu_shown();
  };
  std::vector<Step> list = {
      {"tray_icon_embedded", nullptr,
       [this] {
         auto r = input->viewable(tray_plug());
         return r && r->width > 0 && r->height > 0;
       },
       nullptr},
      {"tray_left_click", click(1, 1), seen({"click left down", "click left up"}), events},
      {"tray_left_click_opens_no_menu", click(1, 1), seen({"click left down", "click left up"}),
       events, no_menu},
      staged("tray_right_click_menu_first_item",
             {{"menu shown", click(3, 1), menu_up()},
              {"first item", keys("Down", "Return"),
               seen({"click right down", "click right up", "menu first"})}},
             events),
      {"tray_middle_click", click(2, 1), seen({"click middle down", "click middle up"}), events},
      {"tray_double_click", click(1, 2),
       seen({"click left down", "click left up", "double left", "click left up"}), events},
      // Up from nothing selects the last item, past the disabled one.
      staged("tray_menu_last_item",
             {{"menu shown", click(3, 1), menu_up()},
              {"last item", keys("Up", "Return"), seen({"menu last"})}},
             events),
  };
  steps = std::make_unique<Steps>(report, std::move(list), [app] { app.exit(5); });
  steps->start();
}

const char* drag_name(trellis::WindowEventKind kind) {
  switch (kind) {
    case trellis::WindowEventKind::drag_enter: return "enter";
    case trellis::WindowEventKind::drag_over: return "over";
    case trellis::WindowEventKind::drag_drop: return "drop";
    case trellis::WindowEventKind::drag_leave: return "leave";
    default: return nullptr;
  }
}

std::string describe_tray(const trellis::TrayIconEvent& e) {
  static const char* buttons[] = {"left", "right", "middle"};
  if (auto* c = std::get_if<trellis::TrayClick>(&e.kind)) {
    return std::string("click ") + buttons[static_cast<int>(c->button)] +
           (c->state == trellis::ButtonState::down ? " down" : " up");
  }
  if (auto* d = std::get_if<trellis::TrayDoubleClick>(&e.kind)) {
    return std::string("double ") + buttons[static_cast<int>(d->button)];
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gtk_test_app <scenario> <report> [<screenshot>]\n");
    return 2;
  }
  TestApp t(Options{argv[1], argv[2], argc > 3 ? argv[3] : ""});
  const std::string& scenario = t.options.scenario;

  auto host = trellis::gtk::make_host();
  if (!host) {
    std::fprintf(stderr, "gtk_test_app: %s\n", host.error().c_str());
    return 2;
  }
  trellis::Builder builder;
  builder.plugin(std::make_unique<Probe>(t.report, scenario == "window"));
  builder.invoke_handler([&t](trellis::InvokeRecord& r) { return t.command(r); });
  builder.on_page_load([&t](const trellis::Webview& view, const trellis::PageLoadEvent& e) {
    const char* kind = e.kind == trellis::PageLoadKind::started ? "started" : "finished";
    t.loads.emplace_back(kind, e.url);
    if (t.options.scenario == "settings" && e.kind == trellis::PageLoadKind::finished) {
      t.report.add("loaded:" + view.label(), true, json::string(e.url));
      if (view.label() == "proxied")
        t.report.add("proxy_connections", true, t.foreign->connections());
    }
    if (t.options.scenario == "page" && e.kind == trellis::PageLoadKind::finished && t.the_app) {
      t.finish_page(*t.the_app);
    }
    if (t.options.scenario == "hidden" && e.kind == trellis::PageLoadKind::finished) {
      auto w = view.window();
      auto s = w ? w->state() : base::Result<trellis::WindowState, std::string>(
                                     base::unexpected(std::string("no window")));
      t.report.add("hidden_window_loads_its_page", s && !s->visible && !s->decorated,
                   json::string(e.url));
    }
  });
  builder.setup([&t](trellis::App& app) -> base::Result<void, std::string> {
    const std::string& scenario = t.options.scenario;
    t.the_app = app;
    if (scenario == "window" || scenario == "tray" || scenario == "drop") {
      t.input = Input::open();
      if (!t.input) return base::unexpected(std::string("no X test extension on the display"));
    }
    if (scenario == "drop") {
      for (const char* label : {"main", "web"}) (void)app.get_webview_window(label)->show();
      const std::string file = std::string(g_get_home_dir()) + "/dropped file.txt";
      std::ofstream(file) << "dropped";
      t.drop_steps(app, make_drag_source(file, t));
      return {};
    }
    if (scenario == "settings") {
      json::array made;
      for (const auto& window : app.webview_windows())
        made.emplace_back(json::string(window.label()));
      t.report.add("windows", true, made);
      return {};
    }
    auto w = app.get_webview_window("main");
    if (!w) return base::unexpected(std::string("no main window"));
    if (scenario == "hidden") return {};

    // As the product does: no frame, the shadow on, shown and focused.
    if (auto r = w->set_decorations(false); !r) return r;
    if (auto r = w->set_shadow(true); !r) return r;
    (void)w->show();
    (void)w->set_focus();
    if (scenario == "page") {
      auto foreign = gtk_e2e::PageServer::start(
          {.root = TRELLIS_GTK_TEST_PAGE_DIR, .on_report = [app, &t](std::string body) {
             app.post_to_main([body, &t](trellis::App& a) { t.foreign_report(a, body); });
           }});
      if (!foreign) return base::unexpected(foreign.error());
      t.foreign = std::move(*foreign);
    } else if (scenario == "window") {
      t.window_steps(app);
    } else if (scenario == "tray") {
      trellis::Menu menu{{{"first", "첫째 항목", true}, {"off", "꺼진 항목", false}, {"last", "끝", true}}};
      auto tray = trellis::TrayBuilder("test-tray")
                      .icon(red_square())
                      .tooltip("Trellis GTK Test")
                      .menu(std::move(menu))
                      .show_menu_on_left_click(false)
                      .on_menu_event([&t](trellis::App&, const trellis::MenuEvent& e) {
                        t.tray_events.push_back("menu " + e.id);
                      })
                      .on_tray_icon_event([&t](trellis::App&, const trellis::TrayIconEvent& e) {
                        t.tray_events.push_back(describe_tray(e));
                      })
                      .build(app);
      if (!tray) return base::unexpected(tray.error());
      t.tray_steps(app);
    }
    return {};
  });

  trellis::Config config = make_config(scenario);
  if (scenario == "settings") {
    auto started = gtk_e2e::PageServer::start({.root = TRELLIS_GTK_TEST_PAGE_DIR});
    if (!started) {
      std::fprintf(stderr, "gtk_test_app: %s\n", started.error().c_str());
      return 2;
    }
    // Stands in for a proxy: it only counts the connections it is given.
    t.foreign = std::move(*started);
    config.windows = settings_windows(g_get_home_dir(), t.foreign->port());
  }
  auto app = builder.build(std::move(config), *host);
  if (!app) {
    std::fprintf(stderr, "gtk_test_app: %s\n", app.error().c_str());
    return 2;
  }
  int code = app->run([&t](trellis::App& a, const trellis::RunEvent& e) {
    if (auto* r = std::get_if<trellis::ExitRequested>(&e)) {
      t.report.add("exit_requested", true, r->code ? json::value(*r->code) : json::value(nullptr));
    } else if (auto* w = std::get_if<trellis::WindowEvent>(&e);
               w && w->kind == trellis::WindowEventKind::focused) {
      t.window_events.push_back("focused");
    } else if (w && w->kind == trellis::WindowEventKind::moved) {
      t.window_events.push_back("moved " + std::to_string(w->position.x) + "," +
                                std::to_string(w->position.y));
    } else if (w && w->kind == trellis::WindowEventKind::resized) {
      t.window_events.push_back("resized " + std::to_string(w->size.width) + "x" +
                                std::to_string(w->size.height));
    } else if (auto drag = w ? drag_name(w->kind) : nullptr) {
      std::string event = std::string("drag-") + drag + " " + w->label;
      if (w->kind != trellis::WindowEventKind::drag_leave) {
        event += " " + std::to_string(w->position.x) + "," + std::to_string(w->position.y);
      }
      t.window_events.push_back(event);
    } else if (w && w->kind == trellis::WindowEventKind::destroyed) {
      t.report.add("window_destroyed_reported:" + w->label, true);
      if (w->label == "main") t.after_close(a);
    } else if (auto* v = std::get_if<trellis::WebviewEvent>(&e)) {
      t.report.add("webview_destroyed_reported:" + v->label, true);
    } else if (std::holds_alternative<trellis::Exit>(e)) {
      // The windows are still there for the exit event: the window state can be saved now.
      if (auto w = a.get_webview_window("main")) {
        t.report.add("window_state_at_exit", w->state().ok(), state_json(*w));
      } else {
        t.report.add("no_window_at_exit", true);
      }
    }
  });
  app->exit_process(code);
}
