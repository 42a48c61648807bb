// The GTK host: the loop, the task queue, the end of the process, monitors, and the window and
// tray records. Window behaviour is in window.cpp, the own scheme in scheme.cpp, the tray in
// tray.cpp.
#include "trellis/host/gtk/host_impl.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>

namespace trellis::gtk {
namespace detail {
namespace {

// Schemes WebKit answers itself, or that mean something to every page.
bool usable_scheme(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  for (std::string_view taken : {"http", "https", "file", "data", "blob", "about", "javascript",
                                 "ws", "wss", "ftp", "resource", "webkit", "mailto", "tel"}) {
    if (s == taken) return false;
  }
  return true;
}

std::atomic<bool> g_host_made{false};

// WebKit's patterns name a host, never a port: a page on another port of that host gets the
// script too, and the origin test inside it keeps out everything but the own pages.
std::string origin_pattern(const std::string& origin) {
  GUri* parsed = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return origin + "/*";
  std::string pattern = std::string(g_uri_get_scheme(parsed)) + "://" +
                        (g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "") + "/*";
  g_uri_unref(parsed);
  return pattern;
}

// The application's own page for a failed load, when it has one, shown as WebKit shows its own:
// under the failed address, so that a reload tries that again.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                        gpointer data) {
  // A load given up for another, or handed to a download or a plugin, failed at nothing.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return FALSE;
  }
  const auto& page_for = static_cast<Window*>(data)->host->settings().load_error_page;
  std::optional<std::string> page = page_for(uri ? uri : "", error ? error->message : "");
  if (!page) return FALSE;
  webkit_web_view_load_alternate_html(view, page->c_str(), uri, nullptr);
  return TRUE;
}

}  // namespace

GtkHost::GtkHost(Settings settings)
    : settings_(std::move(settings)),
      origin_(settings_.scheme + "://localhost"),
      main_(std::this_thread::get_id()) {}

GtkHost::~GtkHost() {
  {
    std::lock_guard lock(tasks_mutex_);
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  stop_web_processes();
  for (auto& [id, tray] : trays_) destroy_tray(*tray);
  trays_.clear();
  for (auto& [label, w] : windows_) {
    if (w->css) g_object_unref(w->css);
    gtk_widget_destroy(w->widget);
  }
  windows_.clear();
  closing_.clear();
  for (auto& [dir, c] : contexts_) g_object_unref(c.context);
  if (loop_) g_main_loop_unref(loop_);
}

void GtkHost::run(HostEvents& events) {
  if (events_ || loop_) fail_fast("trellis: the GTK host runs once");
  events_ = &events;
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The system's request to end (logout, kill): end as the user's quit would, so the exit
  // events run and the window state is kept.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          auto* host = static_cast<GtkHost*>(self);
          if (host->events_) host->events_->exit_requested(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  events.ready();
  if (!quit_) events.resumed();
  if (!quit_) g_main_loop_run(loop_);
  {
    std::lock_guard lock(tasks_mutex_);
    ended_ = true;
  }
  for (guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  // Nothing reaches a page after the loop; the windows stay for the exit events' queries.
  stop_web_processes();
  events_ = nullptr;
}

void GtkHost::quit() {
  quit_ = true;
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

void GtkHost::post_to_main(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  // Once the loop has ended the task is kept, never run: destroying it here could release the
  // last handle of a main-thread object on this thread.
  tasks_.push_back(std::move(task));
  if (!drain_source_ && !ended_) {
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::drain_tasks, this, nullptr);
  }
}

gboolean GtkHost::drain_tasks(gpointer self) {
  static_cast<GtkHost*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void GtkHost::drain() {
  {
    std::lock_guard lock(tasks_mutex_);
    drain_source_ = 0;
  }
  bool ran = false;
  // One task at a time, so one that quits the loop leaves the later ones unrun, in order.
  while (!quit_) {
    std::function<void()> task;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ran = true;
  }
  if (ran && !quit_ && events_) events_->main_events_cleared();
}

void GtkHost::exit_process(int code) {
  // GTK is the main thread's; from elsewhere the web processes end with their connection.
  if (on_main_thread()) stop_web_processes();
  std::fflush(nullptr);
  // No static destructors: the runtime's workers may still run, and nothing waits for them.
  _exit(code);
}

void GtkHost::fail_fast(std::string_view message) {
  std::string text(message);
  base::fail_fast(text.c_str());
}

void GtkHost::stop_web_processes() {
  for (auto& [label, w] : windows_) {
    if (w->closed) continue;
    disconnect_window_signals(*w);
    // Destroying a view with a request in flight can leave its web process spinning until
    // WebKit's watchdog ends it; ending it first does not.
    webkit_web_view_terminate_web_process(w->view);
  }
}

Window* GtkHost::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->closed ? nullptr : it->second.get();
}

Window* GtkHost::find(WebKitWebView* view) {
  for (auto& [label, w] : windows_) {
    if (w->view == view && !w->closed) return w.get();
  }
  return nullptr;
}

bool GtkHost::shows_own_origin(const Window& w) const {
  const std::string shown = origin_of(webkit_web_view_get_uri(w.view));
  return std::find(w.own_origins.begin(), w.own_origins.end(), shown) != w.own_origins.end();
}

Status GtkHost::prepare(const std::vector<WindowConfig>& windows, const PathResult& profile_dir) {
  if (profile_dir_) return base::unexpected(std::string("the web views are prepared already"));
  profile_dir_ = profile_dir;
  for (const auto& w : windows) {
    if (auto refused = refused_setting(w)) {
      return base::unexpected("window `" + w.label + "`: " + *refused);
    }
  }
  for (const auto& w : windows) {
    if (!w.create) continue;
    auto dir = profile_of(w, profile_dir);
    if (!dir) return base::unexpected("window `" + w.label + "`: " + dir.error());
    auto context = web_context(*dir, w.proxy_url);
    if (!context) return base::unexpected("window `" + w.label + "`: " + context.error());
  }
  return {};
}

Status GtkHost::create_window(const WindowConfig& config, const WindowInit& init) {
  if (find(config.label)) return base::unexpected("a window `" + config.label + "` exists already");
  if (!profile_dir_) return base::unexpected(std::string("the web views were not prepared"));
  auto dir = profile_of(config, *profile_dir_);
  if (!dir) return base::unexpected(dir.error());
  auto context = web_context(*dir, config.proxy_url);
  if (!context) return base::unexpected(context.error());

  auto w = std::make_unique<Window>();
  w->host = this;
  w->label = config.label;
  w->config = config;
  w->own_origins = init.own_origins;
  w->shadow = config.shadow;
  w->fullscreen = config.fullscreen;
  w->above = config.always_on_top;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page script carries the invoke key: only pages of the own origins get it.
  std::vector<std::string> patterns;
  for (const auto& origin : init.own_origins) patterns.push_back(origin_pattern(origin));
  std::vector<const gchar*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(init.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* web = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web, settings_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  webkit_settings_set_enable_javascript(web, config.scripts_enabled);
  if (config.user_agent) webkit_settings_set_user_agent(web, config.user_agent->c_str());

  // An ephemeral view keeps its website data in memory only, whatever its context keeps.
  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", content, "settings",
      web, "is-ephemeral", gboolean(config.incognito), "default-content-security-policy",
      init.page_policy ? init.page_policy->c_str() : nullptr, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  apply_config(*w, init);
  connect_window_signals(*w);
  if (settings_.load_error_page) {
    w->handlers.emplace_back(
        w->view, g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get()));
  }

  Window& made = *w;
  windows_.insert_or_assign(config.label, std::move(w));
  webkit_web_view_load_uri(made.view, init.url.c_str());
  if (config.visible) {
    auto shown = apply_command(made, WindowCommand{.kind = WindowCommandKind::show});
    if (!shown) return shown;
  }
  return {};
}

base::Result<WindowState, std::string> GtkHost::window_state(std::string_view label) {
  Window* w = find(label);
  if (!w) return base::unexpected("no window `" + std::string(label) + "`");
  return read_state(*w);
}

Status GtkHost::window_command(std::string_view label, const WindowCommand& command) {
  Window* w = find(label);
  if (!w) return base::unexpected("no window `" + std::string(label) + "`");
  if (command.kind == WindowCommandKind::close) return close_window(*w);
  return apply_command(*w, command);
}

Status GtkHost::close_window(Window& w) {
  w.closed = true;
  disconnect_window_signals(w);
  webkit_web_view_terminate_web_process(w.view);
  gtk_widget_destroy(w.widget);
  if (w.css) g_object_unref(w.css);
  w.css = nullptr;
  auto it = windows_.find(w.label);
  Window* gone = it->second.get();
  closing_.push_back(std::move(it->second));
  windows_.erase(it);
  // Reported on a later turn, as a window system does; the record goes then too.
  post_to_main([this, gone] {
    std::string label = gone->label;
    std::erase_if(closing_, [gone](const auto& p) { return p.get() == gone; });
    if (!events_) return;
    events_->webview_event(WebviewEvent{label, WebviewEventKind::destroyed});
    events_->window_event(WindowEvent{label, WindowEventKind::destroyed});
  });
  return {};
}

Status GtkHost::eval(std::string_view webview_label, std::string_view script) {
  Window* w = find(webview_label);
  if (!w) return base::unexpected("no web view `" + std::string(webview_label) + "`");
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void GtkHost::deliver_channel_message(std::string_view webview_label, const ChannelDelivery& d) {
  Window* w = find(webview_label);
  // A page of another origin may have defined window.__TRELLIS__ itself: it gets nothing.
  if (!w || !shows_own_origin(*w)) return;
  (void)eval(webview_label, channel_delivery_script(d));
}

void GtkHost::deliver_event(std::string_view webview_label, const EventDelivery& d) {
  Window* w = find(webview_label);
  if (!w || !shows_own_origin(*w)) return;
  (void)eval(webview_label, event_delivery_script(d));
}

Status GtkHost::toggle_devtools(std::string_view webview_label) {
  Window* w = find(webview_label);
  if (!w) return base::unexpected("no web view `" + std::string(webview_label) + "`");
  if (!settings_.devtools) return base::unexpected(std::string("the web inspector is off in this build"));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
  if (w->inspector_open) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  w->inspector_open = !w->inspector_open;
  return {};
}

std::vector<Monitor> GtkHost::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    Monitor mon;
    mon.name = model && *model ? model : "monitor " + std::to_string(i + 1);
    mon.size = {static_cast<std::uint32_t>(g.width * scale),
                static_cast<std::uint32_t>(g.height * scale)};
    mon.position = {to_physical(g.x, scale), to_physical(g.y, scale)};
    mon.scale_factor = scale;
    out.push_back(std::move(mon));
  }
  return out;
}

std::optional<Monitor> GtkHost::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto all = monitors();
  for (int i = 0; primary && i < static_cast<int>(all.size()); ++i) {
    if (gdk_display_get_monitor(display, i) == primary) return all[i];
  }
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<Position> GtkHost::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  return Position{to_physical(x, scale), to_physical(y, scale)};
}

Status GtkHost::create_tray(const TraySpec& spec) {
  if (trays_.count(spec.id)) return base::unexpected("a tray `" + spec.id + "` exists already");
  trays_.emplace(spec.id, make_tray(*this, spec));
  return {};
}

}  // namespace detail

base::Result<std::shared_ptr<Host>, std::string> make_host(Settings settings) {
  if (!detail::usable_scheme(settings.scheme)) {
    return base::unexpected("the scheme `" + settings.scheme + "` cannot be the own origin");
  }
  if (detail::g_host_made.exchange(true)) {
    return base::unexpected(std::string("a GTK host exists already in this process"));
  }
  // GTK reads the display from the environment; the program's arguments stay its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    detail::g_host_made = false;
    return base::unexpected(std::string("GTK cannot open a display"));
  }
  return std::shared_ptr<Host>(std::make_shared<detail::GtkHost>(std::move(settings)));
}

}  // namespace trellis::gtk
