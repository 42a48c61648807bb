// The plugins on the real GTK host: a small application with the opener and the window-state
// persistence, whose test page and native side write what they saw into a report (JSON lines).
//
//   plugins_gtk_app links <report>   the page clicks its links (synthetic events, case by case);
//                                    then it waits for real clicks, and reports each real motion
//                                    of the pointer over them as "pointer"; every URL the opener
//                                    hands to the system's handler is reported as "opened". The
//                                    page also uses its Notification API; what is shown is
//                                    "notified".
//   plugins_gtk_app state <report>   window-state persistence with the product's flags; the state
//                                    restored before the window is shown is reported, then the
//                                    window is shown. Each new state the application finds on a
//                                    window event is reported as "seen".
//   plugins_gtk_app restart <report> single-instance guard and process control: the first run's
//                                    page asks for a restart; every run reports "ready" with its
//                                    process id, and hand-overs as "second_instance".
// Signals (WebKit takes SIGUSR1 for itself): SIGUSR2 toggles maximised; SIGHUP hides the window (as
// into the tray) and ends the application with 0.
#include "trellis/app.h"
#include "trellis/host/gtk/gtk_host.h"
#include "trellis/invoke.h"
#include "trellis/plugins/notification.h"
#include "trellis/plugins/opener.h"
#include "trellis/plugins/process.h"
#include "trellis/plugins/single_instance.h"
#include "trellis/plugins/window_state.h"

#include <boost/json.hpp>

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace {

namespace json = boost::json;

// Each add opens the report, appends one line and closes it again, so a line is on disk once add
// returns and lines from an earlier process using the same path stay in front. The lock keeps
// lines from two threads from interleaving.
class Report {
 public:
  explicit Report(std::string path) : path_(std::move(path)) {}
  // Any thread.
  void add(std::string_view check, bool ok, const json::value& detail = nullptr) {
    std::lock_guard lock(mutex_);
    std::ofstream(path_, std::ios::app)
        << json::serialize(json::object{{"check", check}, {"ok", ok}, {"detail", detail}}) << "\n";
  }

 private:
  // Serialises appends from the invoke handler, the plugins' callbacks and the run loop.
  std::mutex mutex_;
  std::string path_;
};

// The #real block fills the whole window, and its two links each take half its width. The test
// clicks at a quarter of the width to hit "blank" and at three quarters to hit "plain", both at
// mid-height. The rows the script adds go into #rows, which it removes before the real clicks.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>plugins</title>
<style>
  html, body { margin: 0; height: 100%; }
  #real { display: flex; height: 100%; }
  #real a { flex: 1; display: block; }
</style>
<script src="/page.js" defer></script></head>
<body><div id="rows"></div>
<div id="real"><a id="blank" target="_blank" href="https://example.com/real-blank">blank</a><a
  id="plain" href="https://example.com/real-plain">plain</a></div></body></html>
)";

// Served as /page.js. The URL hash set from the mode picks its work on load: "#links" runs the
// rows and the notification, "#restart" asks first_run and then restarts, and "#state" matches
// neither, so the page stays idle. A "row" is ok when the opener prevented the default exactly
// when the row expects a URL (non-null).
constexpr std::string_view kPage = R"JS("use strict";
const T = window.__TRELLIS__;
const report = (check, ok, detail) => T.invoke("report", { check, ok, detail: detail ?? null });

// Every click the opener leaves alone is stopped here, after it, so the page stays where it is.
let last = null;
window.addEventListener("click", (e) => {
  last = { prevented: e.defaultPrevented, id: e.target && e.target.id };
  if (!e.defaultPrevented) {
    e.preventDefault();
    if (e.isTrusted) report("real_click_left_to_page", true, last.id);
  }
});
// Where the user's pointer is, so that a click waits until the page has seen it arrive.
document.addEventListener("mousemove", (e) => {
  if (e.isTrusted && e.target && e.target.closest && e.target.closest("#real")) {
    report("pointer", true, e.target.id);
  }
});

function link(attrs) {
  const a = document.createElement(attrs.tag || "a");
  if (attrs.href !== undefined) a.setAttribute("href", attrs.href);
  if (attrs.target) a.target = attrs.target;
  a.textContent = "x";
  const span = document.createElement("span");
  a.appendChild(span);
  document.getElementById("rows").appendChild(a);
  return attrs.inner ? span : a;
}

const rows = [
  ["https with _blank", { href: "https://example.com/a", target: "_blank" }, {}, "https://example.com/a"],
  ["http with _blank", { href: "http://example.com/b", target: "_blank" }, {}, "http://example.com/b"],
  ["mailto with _blank", { href: "mailto:a@example.com", target: "_blank" }, {}, "mailto:a@example.com"],
  ["tel with _blank", { href: "tel:+82212345678", target: "_blank" }, {}, "tel:+82212345678"],
  ["click inside the link", { href: "https://example.com/in", target: "_blank", inner: true }, {},
   "https://example.com/in"],
  ["ctrl on a plain link", { href: "https://example.com/c" }, { ctrlKey: true }, "https://example.com/c"],
  ["shift on a plain link", { href: "https://example.com/s" }, { shiftKey: true }, "https://example.com/s"],
  ["plain same-window link", { href: "https://example.com/p" }, {}, null],
  ["relative link with ctrl", { href: "/chat" }, { ctrlKey: true }, null],
  ["middle button", { href: "https://example.com/m", target: "_blank" }, { button: 1 }, null],
  ["meta held", { href: "https://example.com/meta", target: "_blank" }, { metaKey: true }, null],
  ["alt held", { href: "https://example.com/alt", target: "_blank" }, { altKey: true }, null],
  ["no address", { target: "_blank" }, {}, null],
  ["javascript URL", { href: "javascript:void(0)", target: "_blank" }, {}, null],
  ["file URL", { href: "file:///etc/passwd", target: "_blank" }, {}, null],
  ["own scheme", { href: "zentrova-pelm://notification", target: "_blank" }, {}, null],
  ["_BLANK", { href: "https://example.com/upper", target: "_BLANK" }, {}, "https://example.com/upper"],
  ["_Blank", { href: "https://example.com/mixed", target: "_Blank" }, {}, "https://example.com/mixed"],
  ["Kelvin sign is no K", { href: "https://example.com/kelvin", target: "_blan\u212A" }, {}, null],
];

window.addEventListener("load", async () => {
  if (location.hash === "#restart") {
    if (await T.invoke("first_run")) await T.invoke("plugin:process|restart");
    return;
  }
  if (location.hash !== "#links") return;
  for (const [name, attrs, keys, url] of rows) {
    const node = link(attrs);
    last = null;
    node.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...keys }));
    // The opener prevented the default exactly when it takes the link.
    const prevented = last ? last.prevented : null;
    await report("row", prevented === (url !== null), { name, url, prevented });
  }
  document.getElementById("rows").remove();
  await report("notification_permission", Notification.permission === "granted",
               Notification.permission);
  const asked = await Notification.requestPermission();
  const shown = new Promise((resolve) => {
    const n = new Notification("새 알림", { body: "본문 <b>" });
    n.onshow = () => resolve(true);
    n.onerror = () => resolve(false);
  });
  await report("notification_shown", (await shown) && asked === "granted", asked);
  await report("rows_done", true);
});
)JS";

// Serves only the page and its script. Any other key, for example "/favicon.ico", falls through to
// the empty text and so yields nullopt, which relies on both constants being non-empty.
class PageAssets : public trellis::AssetSource {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    std::string_view text = key == "/index.html" ? kIndex : key == "/page.js" ? kPage : "";
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  // The page has no inline script, so no hashes are needed. The inline <style> is allowed by
  // 'unsafe-inline' in the configured style-src.
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

// Builds the shape the test compares against, for example
// {"visible":true,"maximized":false,"inner":[1111,777],"outer_at":[123,45]}. If the state cannot
// be read, the error text goes in as a plain string, so a report line is still written.
json::value state_json(const trellis::WebviewWindow& w) {
  auto s = w.state();
  if (!s) return json::string(s.error());
  return json::object{{"visible", s->visible},
                      {"maximized", s->maximized},
                      {"inner", {s->inner_size.width, s->inner_size.height}},
                      {"outer_at", {s->outer_position.x, s->outer_position.y}}};
}

// Shows a notification by reporting its document.
class ReportingToasts final : public platform::Toasts {
 public:
  // Holds the report by reference, so the report must outlive every notifier this object hands
  // out.
  explicit ReportingToasts(Report& report) : report_(report) {}
  // Keeps the XML it is given. create_toast_notification copies that text into a Toast, and
  // Notifier::show reports it as "notified", so the test sees exactly the document the
  // notification plugin built.
  struct Doc final : platform::XmlDocument {
    std::string xml;
    base::Result<void, platform::HResult> load_xml(std::string_view text) override {
      xml = std::string(text);
      return {};
    }
  };
  struct Toast final : platform::ToastNotification {
    std::string xml;
  };
  struct Notifier final : platform::ToastNotifier {
    Report& report;
    explicit Notifier(Report& r) : report(r) {}
    base::Result<void, platform::HResult> show(platform::ToastNotification& toast) override {
      // The downcast relies on every toast shown here having come from create_toast_notification
      // below.
      report.add("notified", true, json::string(static_cast<Toast&>(toast).xml));
      return {};
    }
  };
  base::Result<std::unique_ptr<platform::XmlDocument>, platform::HResult> create_xml_document()
      override {
    return std::unique_ptr<platform::XmlDocument>(std::make_unique<Doc>());
  }
  base::Result<std::unique_ptr<platform::ToastNotification>, platform::HResult>
  create_toast_notification(platform::XmlDocument& document) override {
    auto t = std::make_unique<Toast>();
    // Only documents made by create_xml_document may be passed here, because of this downcast.
    t->xml = static_cast<Doc&>(document).xml;
    return std::unique_ptr<platform::ToastNotification>(std::move(t));
  }
  base::Result<std::unique_ptr<platform::ToastNotifier>, platform::HResult>
  create_toast_notifier_with_id(std::string_view) override {
    // The application id is ignored: every notifier writes into the same report.
    return std::unique_ptr<platform::ToastNotifier>(std::make_unique<Notifier>(report_));
  }

 private:
  Report& report_;
};

// Handed to the GLib signal sources as user data. It lives on main's stack, and app is set before
// the sources are added.
struct Signals {
  trellis::App* app = nullptr;
};

// Hides the window first, as into the tray, so the state left at exit is that of a hidden window.
// The test then checks that this hidden state is not restored. G_SOURCE_CONTINUE keeps the handler
// installed.
gboolean on_quit(gpointer data) {
  trellis::App& app = *static_cast<Signals*>(data)->app;
  if (auto w = app.get_webview_window("main")) (void)w->hide();
  app.exit(0);
  return G_SOURCE_CONTINUE;
}

// Toggles, so a second SIGUSR2 brings back the normal geometry behind the maximised window. A
// missing "main" window is ignored.
gboolean on_maximise(gpointer data) {
  trellis::App& app = *static_cast<Signals*>(data)->app;
  if (auto w = app.get_webview_window("main")) (void)w->toggle_maximize();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Exits with 64 on a wrong argument count and with 2 when the host or the application cannot be
// made. Otherwise it exits with the run's code.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plugins_gtk_app links|state <report>\n");
    return 64;
  }
  const std::string mode = argv[1];
  Report report(argv[2]);
  auto host = trellis::gtk::make_host();
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().c_str());
    return 2;
  }

  trellis::Config config;
  config.identifier = "art.test.plugins-gtk";
  config.product_name = "Plugins GTK";
  config.version = "1.0.0";
  config.package = {"Plugins GTK", "1.0.0", "", "", ""};
  trellis::WindowConfig w;
  w.label = "main";
  w.title = "Plugins GTK";
  // The mode becomes the fragment, so "links" loads index.html#links, which the page script
  // switches on.
  w.url = "index.html#" + mode;
  w.size = {900, 650};
  w.min_size = trellis::Size{400, 300};
  // Starts hidden, so that setup can report the restored state before anything shows the window.
  w.visible = false;
  w.decorations = false;
  config.windows.push_back(w);
  config.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  config.assets = std::make_shared<PageAssets>();
  // The entry is copied into each map slot. The opener's grant keeps scope 1, and the reset comes
  // after that copy, so restart and notify are granted to "main" with no scope.
  trellis::GrantEntry entry;
  entry.windows = {"main"};
  entry.scope_id = 1;
  config.grant.granted["plugin:opener|open_url"] = {entry};
  entry.scope_id.reset();
  config.grant.granted["plugin:process|restart"] = {entry};
  config.grant.granted["plugin:notification|notify"] = {entry};
  // Scope 1 lists https, http and mailto URLs. The tel: row is still intercepted by the opener but
  // matches none of them, so launch_uri sees eight synthetic URLs and not nine.
  config.grant.command_scopes[1] = {{json::value{{"url", "https://*"}}, json::value{{"url", "http://*"}},
                                     json::value{{"url", "mailto:*"}}},
                                    {}};

  // The first run of a report is the one that finds no "ready" line in it.
  bool first_run = false;
  {
    // Reads the report before this run writes anything, and a missing file reads as empty. In
    // restart mode the first process finds no "ready", so its page restarts. The restarted process
    // finds the first one's "ready" line and does not restart again.
    std::ifstream in(argv[2]);
    std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    first_run = before.find("\"ready\"") == std::string::npos;
  }

  trellis::Builder builder;
  if (mode == "restart") {
    trellis::plugins::SingleInstanceSettings guard;
    // Reports the later launch's arguments as an array, for example [program, "restart", report
    // path], and ignores the last string argument.
    guard.on_second_instance = [&report](trellis::App&, std::vector<std::string> args,
                                         std::string) {
      json::array a;
      for (auto& arg : args) a.emplace_back(arg);
      report.add("second_instance", true, a);
    };
    builder.plugin(trellis::plugins::make_single_instance(std::move(guard)));
  }
  trellis::plugins::OpenerSettings opener;
  // Takes the place of the system's handler: every URL the opener would launch is only reported,
  // and a default OpenStatus is returned.
  opener.launch_uri = [&report](const std::string& uri) -> trellis::plugins::OpenStatus {
    report.add("opened", true, json::string(uri));
    return {};
  };
  builder.plugin(trellis::plugins::make_notification({std::make_shared<ReportingToasts>(report)}));
  builder.plugin(trellis::plugins::make_opener(opener));
  if (mode == "state") {
    trellis::plugins::WindowStateSettings state;
    // The product's own flag set is used unchanged, so the test covers what the product persists.
    state.flags = 0x27;
    builder.plugin(trellis::plugins::make_window_state(state));
  }
  if (mode == "restart") builder.plugin(trellis::plugins::make_process());
  // Returning true claims the command, and false leaves it for the other handlers. A "report"
  // missing its check, ok or detail is rejected, but still claimed. The page always sends detail,
  // null when it has none.
  builder.invoke_handler([&report, first_run](trellis::InvokeRecord& r) {
    if (r.command == "first_run") {
      r.resolver.resolve(first_run);
      return true;
    }
    if (r.command != "report") return false;
    auto check = trellis::arg_string(r, "check");
    auto ok = trellis::arg_bool(r, "ok");
    auto detail = trellis::arg_value(r, "detail");
    if (!check || !ok || !detail) {
      r.resolver.reject("bad report");
      return true;
    }
    report.add(*check, *ok, **detail);
    r.resolver.resolve();
    return true;
  });
  // Runs once the application is built, with the window still hidden. Whatever the window-state
  // plugin restored is reported first. A failure to show or to focus the window fails setup, and
  // build then returns an error.
  builder.setup([&report](trellis::App& app) -> base::Result<void, std::string> {
    auto main = app.get_webview_window("main");
    if (!main) return base::unexpected(std::string("no window"));
    // What the window-state persistence restored, before anything shows the window.
    report.add("restored", true, state_json(*main));
    auto shown = main->show();
    if (!shown) return shown;
    return main->set_focus();
  });
  auto app = builder.build(std::move(config), *host);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  // Lives on main's stack for the whole run, so the signal handlers can reach the application.
  Signals signals{&*app};
  // GLib delivers these from the main loop, not from the signal handler itself, so the callbacks
  // may call into the application.
  g_unix_signal_add(SIGHUP, on_quit, &signals);
  g_unix_signal_add(SIGUSR2, on_maximise, &signals);
  // Holds the serialised last "seen" state, so a run of window events with no change writes only
  // one line.
  std::string last_seen;
  int code = app->run([&report, &mode, &last_seen](trellis::App& a,
                                                   const trellis::RunEvent& event) {
    if (std::holds_alternative<trellis::Ready>(event)) {
      if (auto main = a.get_webview_window("main")) {
        // The process id lets the restart test tell the restarted process from the first one.
        report.add("ready", true, json::object{{"pid", ::getpid()}, {"state", state_json(*main)}});
      }
    } else if (auto* e = std::get_if<trellis::WindowEvent>(&event);
               mode == "state" && e && e->kind != trellis::WindowEventKind::destroyed) {
      // The plugins take each event before this callback, the window state's one included, and
      // it reads the window's state on each: a state reported here has been seen there.
      if (auto main = a.get_webview_window(e->label)) {
        // Serialising and comparing as text means only a state that differs from the previous one
        // is reported. For example, a move to 123,45 followed by a focus event adds one "seen"
        // line.
        json::value seen = state_json(*main);
        std::string text = json::serialize(seen);
        if (text != last_seen) {
          last_seen = std::move(text);
          report.add("seen", true, seen);
        }
      }
    }
  });
  app->exit_process(code);
  return code;
}
