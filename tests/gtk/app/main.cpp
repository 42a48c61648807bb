// The GTK host's test app: a small Trellis application on the real host that runs one scenario
// and writes what it saw into a report (JSON lines) for the e2e suite.
//
//   gtk_test_app <scenario> <report file> [<screenshot file>]
//
// Scenarios:
//   page    the test page drives app, core and plugin commands, channels, raw bodies, events;
//           a picture is taken; then a page of another origin tries its luck. Ends with 7.
//   window  the window's changes and queries against the window manager. Ends with 3.
//   tray    tray clicks and menu items, driven with xdotool. Ends with 5.
//   close   the page closes its window while a call of it is still in flight; its web process
//           ends, the late answer harms nothing, then the hidden second window is closed and
//           the application ends by itself with 0.
//   hidden  a hidden window loads its page; a counter in the page's storage goes up by one;
//           waits for SIGTERM and ends with 0.
//   drop    files dragged from a plain GTK window with xdotool: onto a window that handles
//           dropped files itself (the page hears the framework's events), onto one that leaves
//           them to the page (the web's own drop), and over the first and away. Ends with 9.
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
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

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
  std::vector<std::pair<std::string, std::string>> loads;  // kind, url
  std::unique_ptr<gtk_e2e::PageServer> foreign;
  std::unique_ptr<Steps> steps;
  std::vector<std::string> tray_events;
  std::optional<json::value> drag;  // what the page's start_dragging answered
  std::set<std::string> reported;   // the checks the pages reported
  std::vector<std::string> window_events;  // "focused", "moved x,y", "resized wxh"

  explicit TestApp(Options o) : options(std::move(o)), report(options.report) {}

  bool command(trellis::InvokeRecord& r);
  void window_steps(trellis::App& app);
  void tray_steps(trellis::App app);
  void drop_steps(trellis::App app);
  void foreign_report(trellis::App& app, const std::string& body);
  void after_close(trellis::App app);
  int web_processes_before_close = -1;
};

// The closed window's web process ends (it is killed, not left to a watchdog); its page's call
// is answered after 1.5 s, to a request WebKit has stopped, which must harm nothing; then the
// last window goes too.
void TestApp::after_close(trellis::App app) {
  struct Later {
    TestApp* t;
    trellis::App app;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 2000,
      [](gpointer data) -> gboolean {
        auto& later = *static_cast<Later*>(data);
        TestApp& t = *later.t;
        const int now = children_named("WebKitWebProces");
        t.report.add("closed_window_web_process_ended", now == t.web_processes_before_close - 1,
                     json::array{t.web_processes_before_close, now});
        auto side = later.app.get_webview_window("side");
        t.report.add("late_answer_harmed_nothing", side && side->state().ok());
        if (side) (void)side->close();
        return G_SOURCE_REMOVE;
      },
      new Later{this, std::move(app)}, [](gpointer data) { delete static_cast<Later*>(data); });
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
  } else if (c == "delay") {
    auto ms = trellis::arg_u64(r, "ms");
    if (!ms) return r.resolver.reject(ms.error()), true;
    boost::asio::post(trellis::runtime().blocking_pool(), [ms = *ms, resolver = r.resolver] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      resolver.resolve(ms);
    });
  } else if (c == "emit_back") {
    auto text = trellis::arg_string(r, "text");
    if (!text) return r.resolver.reject(text.error()), true;
    auto sent = r.app.emit("native-ping", json::object{{"text", *text}});
    if (!sent) return r.resolver.reject(sent.error()), true;
    r.resolver.resolve();
  } else if (c == "screenshot") {
    spawn({"import", "-window", "root", options.screenshot},
          [this, resolver = r.resolver](int status) {
            report.add("screenshot_taken", status == 0, json::string(options.screenshot));
            resolver.resolve();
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
  boost::system::error_code ec;
  json::value results = json::parse(body, ec);
  if (ec || !results.is_array()) {
    report.add("foreign_report", false, json::string(body));
  } else {
    for (const auto& row : results.as_array()) {
      const auto& o = row.as_object();
      report.add(o.at("check").as_string(), o.at("ok").as_bool(), o.at("detail"));
    }
  }
  // Both pages were reported loading and loaded, with their URLs.
  json::array seen;
  for (const auto& [kind, url] : loads) seen.push_back(json::string(kind + " " + url));
  auto has = [&](const std::string& entry) {
    for (const auto& [kind, url] : loads) {
      if (kind + " " + url == entry) return true;
    }
    return false;
  };
  const std::string other = "http://127.0.0.1:" + std::to_string(foreign->port()) + "/foreign.html";
  report.add("page_load_events",
             has("started trellis://localhost/page.html") &&
                 has("finished trellis://localhost/page.html") && has("started " + other) &&
                 has("finished " + other),
             seen);
  app.exit(7);
}

void TestApp::window_steps(trellis::App& app) {
  auto w = *app.get_webview_window("main");
  auto s = [w] { return w.state().value(); };
  auto screen = [w] { return w.current_monitor(); };
  auto detail = [w] { return state_json(w); };
  using P = trellis::Position;
  using S = trellis::Size;
  auto shared = std::make_shared<P>();
  auto reported = [this](std::string event) {
    return [this, event] {
      return std::find(window_events.begin(), window_events.end(), event) != window_events.end();
    };
  };
  auto events = [this] {
    json::array a;
    for (const auto& e : window_events) a.push_back(json::string(e));
    return json::value(a);
  };
  std::vector<Step> list = {
      {"shown_where_restored", nullptr,
       [s] { auto t = s(); return t.visible && t.outer_position == P{120, 90} && t.inner_size == S{900, 650}; },
       detail},
      {"monitor_known", nullptr,
       [screen] { auto m = screen(); return m && m->size == S{1280, 1024} && !m->name.empty(); },
       nullptr},
      {"focus", [w] { (void)w.set_focus(); }, [s] { return s().focused; }, detail},
      {"focus_reported", nullptr, reported("focused"), events},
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
      {"resize", [w] { (void)w.set_size({900, 650}); }, [s] { return s().inner_size == S{900, 650}; }, detail},
      {"resize_reported", nullptr, reported("resized 900x650"), events},
      {"move", [w] { (void)w.set_position({200, 150}); }, [s] { return s().outer_position == P{200, 150}; }, detail},
      {"move_reported", nullptr, reported("moved 200,150"), events},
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
      {"drag_without_a_press_fails", nullptr, [w] { return !w.start_dragging(); }, nullptr},
      // The page calls start_dragging on a press in its drag area; the window manager then
      // moves the window with the pointer for as long as the button stays down.
      {"drag_starts_on_a_press",
       [this, w, shared] {
         drag.reset();
         auto t = w.state().value();
         *shared = t.outer_position;
         spawn({"xdotool", "mousemove", std::to_string(t.inner_position.x + 300),
                std::to_string(t.inner_position.y + 20), "mousedown", "1"},
               [](int) {});
       },
       [this] { return drag && drag->is_null(); },
       [this] { return drag ? *drag : json::value("no answer"); }},
      {"drag_moves_the_window",
       [] {
         spawn({"xdotool", "sleep", "0.6", "mousemove_relative", "--", "150", "100", "sleep", "0.3",
                "mouseup", "1"},
               [](int) {});
       },
       [s, shared] { return s().outer_position == P{shared->x + 150, shared->y + 100}; }, detail},
      // The window manager took the release: the press is over all the same.
      {"drag_after_the_release_fails", nullptr, [w] { return !w.start_dragging(); }, nullptr},
  };
  steps = std::make_unique<Steps>(report, std::move(list), [app] { app.exit(3); });
  steps->start();
}

// A plain GTK window that offers a file when it is dragged from, as a file manager would.
void make_drag_source(const std::string& file) {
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
  gtk_widget_show_all(source);
}

void TestApp::drop_steps(trellis::App app) {
  // A press on the source, a few moves to get the drag going, then over the target and let go.
  auto drag = [](int to_x, int to_y, bool back) {
    std::vector<std::string> c = {"xdotool", "mousemove", "160", "550",   "sleep",
                                  "0.3",     "mousedown", "1",   "sleep", "0.2"};
    for (auto [x, y] : {std::pair{170, 540},
                        {190, 500},
                        {to_x - 20, to_y + 20},
                        {to_x, to_y},
                        {to_x + 5, to_y + 5}}) {
      c.insert(c.end(), {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2"});
    }
    if (back) c.insert(c.end(), {"mousemove", "150", "560", "sleep", "0.3"});
    c.insert(c.end(), {"mouseup", "1"});
    return [c] { spawn(c, [](int) {}); };
  };
  auto has = [this](std::string check) {
    return [this, check] { return reported.count(check) > 0; };
  };
  std::vector<Step> list = {
      {"pages_ready", nullptr, [has] { return has("ready:main")() && has("ready:web")(); }, nullptr,
       8000},
      {"dropped_where_the_framework_takes_files", drag(310, 240, false),
       has("event-drag-drop:main"), nullptr, 8000},
      {"dropped_where_the_page_takes_them", drag(850, 240, false), has("web-drop:web"), nullptr,
       8000},
      {"dragged_over_and_away", drag(310, 240, true), has("event-drag-leave:main"), nullptr, 8000},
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
  // trayer sits in the top left corner; the icon is its first (and only) item.
  auto act = [this, mark](std::vector<std::vector<std::string>> commands) {
    return [this, mark, commands] {
      *mark = tray_events.size();
      for (const auto& c : commands) spawn(c, [](int) {});
    };
  };
  auto click = [](const char* button, int repeat) {
    return std::vector<std::string>{"xdotool", "mousemove", "12", "12", "click", "--repeat",
                                    std::to_string(repeat), "--delay", "120", button};
  };
  auto keys = [](const char* first, const char* second) {
    return std::vector<std::string>{"xdotool", "sleep", "0.6", "key", first, second};
  };
  auto seen = [since](std::vector<std::string> want) {
    return [since, want] {
      std::size_t at = 0;
      for (const auto& e : since()) {
        if (at < want.size() && e == want[at]) ++at;
      }
      return at == want.size();
    };
  };
  auto events = [since] {
    json::array a;
    for (const auto& e : since()) a.push_back(json::string(e));
    return json::value(a);
  };
  std::vector<Step> list = {
      {"tray_left_click", act({click("1", 1)}), seen({"click left down", "click left up"}), events},
      {"tray_left_click_opens_no_menu", act({click("1", 1), keys("Down", "Return")}),
       seen({"menu first"}), events, 1200, true},
      {"tray_right_click_menu_first_item", act({click("3", 1), keys("Down", "Return")}),
       seen({"click right down", "click right up", "menu first"}), events},
      {"tray_middle_click", act({click("2", 1)}), seen({"click middle down", "click middle up"}), events},
      {"tray_double_click", act({click("1", 2)}),
       seen({"click left down", "click left up", "double left", "click left up"}), events},
      // Up from nothing selects the last item, past the disabled one.
      {"tray_menu_last_item", act({click("3", 1), keys("Up", "Return")}), seen({"menu last"}),
       events},
  };
  steps = std::make_unique<Steps>(report, std::move(list), [app] { app.exit(5); });
  steps->start();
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
    if (scenario == "drop") {
      for (const char* label : {"main", "web"}) (void)app.get_webview_window(label)->show();
      const std::string file = std::string(g_get_home_dir()) + "/dropped file.txt";
      std::ofstream(file) << "dropped";
      make_drag_source(file);
      t.drop_steps(app);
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
