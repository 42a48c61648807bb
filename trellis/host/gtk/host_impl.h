// Private to the GTK host. Everything here lives on the main thread (the thread that created the
// host and runs the GLib loop), except the task queue behind post_to_main.
#pragma once

#include "trellis/host/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trellis::gtk::detail {

class GtkHost;

// The last mouse press in a web view, for start_dragging: the window manager takes over the
// press that is still held.
struct Press {
  guint button = 0;
  gdouble x_root = 0, y_root = 0;
  guint32 time = 0;
};

// One window with its web view. Owned by the host; a closed window is kept until the next turn
// of the loop, so that a signal handler running while it closes still sees valid memory.
struct Window {
  GtkHost* host = nullptr;
  std::string label;
  WindowConfig config;
  // The origins whose pages are the application's own in this window (WindowInit).
  std::vector<std::string> own_origins;
  GtkWidget* widget = nullptr;  // the GtkWindow
  WebKitWebView* view = nullptr;
  GtkCssProvider* css = nullptr;
  std::vector<std::pair<gpointer, gulong>> handlers;  // signal connections, undone at close
  bool closed = false;
  bool shadow = true;
  // From window-state-event while mapped; what was asked while unmapped.
  bool minimized = false;
  bool fullscreen = false;
  bool above = false;
  // The geometry last seen (physical pixels), reported while the window is hidden.
  Size inner_size{}, outer_size{};
  Position inner_position{}, outer_position{};
  // What the last "resized" and "moved" events said. Kept apart from the geometry above, which
  // queries refresh too: a query between the window system's change and its configure event
  // must not swallow the event.
  Size reported_size{};
  Position reported_position{};
  bool position_known = false;
  std::optional<Press> press;
  bool inspector_open = false;
  // The URL of the navigation last let through: a page's own navigation starts before the view
  // reports its URL (that changes when the new page commits).
  std::string next_url;
  std::string loading_url;  // the URL of the load under way
  // A drag of files that the framework takes (file_drop): under way, dropped and waiting for
  // its data, and the report of its leaving, due unless a drop follows at once.
  bool dragging = false;
  bool entered = false;  // its entry reported
  bool dropping = false;
  guint leave_source = 0;
  Position drag_at{};
};

// The tray icon with its menu.
struct Tray {
  GtkHost* host = nullptr;
  std::string id;
  bool menu_on_left_click = true;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
};

class GtkHost final : public Host {
 public:
  explicit GtkHost(Settings settings);
  ~GtkHost() override;

  void run(HostEvents& events) override;
  void quit() override;
  void post_to_main(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void exit_process(int code) override;
  void fail_fast(std::string_view message) override;
  std::string app_origin() const override { return origin_; }

  Status prepare(const std::vector<WindowConfig>& windows, const PathResult& profile_dir) override;
  Status create_window(const WindowConfig& config, const WindowInit& init) override;
  base::Result<WindowState, std::string> window_state(std::string_view label) override;
  Status window_command(std::string_view label, const WindowCommand& command) override;
  Status eval(std::string_view webview_label, std::string_view script) override;
  Status toggle_devtools(std::string_view webview_label) override;
  void deliver_channel_message(std::string_view webview_label,
                               const ChannelDelivery& delivery) override;
  void deliver_event(std::string_view webview_label, const EventDelivery& delivery) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<Position> cursor_position() override;
  Status create_tray(const TraySpec& spec) override;

  // --- Shared by the host's files ---
  HostEvents* events() const { return events_; }
  const Settings& settings() const { return settings_; }
  const std::string& scheme() const { return settings_.scheme; }
  Window* find(std::string_view label);
  Window* find(WebKitWebView* view);
  // Whether the window's web view shows a page of one of its own origins now.
  bool shows_own_origin(const Window& window) const;
  // The web context of a profile folder, with the own scheme and its handler; made once per
  // folder, which is created when missing. Windows that share the folder share the context.
  base::Result<WebKitWebContext*, std::string> web_context(const std::filesystem::path& dir,
                                                           const std::optional<std::string>& proxy);
  // The loop ended or the process ends: stop every web process first, so none outlives us.
  void stop_web_processes();

 private:
  static gboolean drain_tasks(gpointer self);
  void drain();
  Status close_window(Window& window);

  Settings settings_;
  std::string origin_;
  std::thread::id main_;
  HostEvents* events_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool quit_ = false;
  bool ended_ = false;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  guint drain_source_ = 0;  // the idle that runs the tasks, while one is due

  struct Context {
    WebKitWebContext* context = nullptr;
    std::optional<std::string> proxy;
  };
  // By profile folder; made by prepare(), kept until the host ends.
  std::map<std::filesystem::path, Context> contexts_;
  std::optional<PathResult> profile_dir_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::unique_ptr<Window>> closing_;
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  std::vector<guint> signal_sources_;
};

// window.cpp
// Why the host cannot honour a window's settings, or nothing when it can.
std::optional<std::string> refused_setting(const WindowConfig& config);
// The profile folder of a window: its data directory, else the application's.
PathResult profile_of(const WindowConfig& config, const PathResult& profile_dir);
void connect_window_signals(Window& window);
void disconnect_window_signals(Window& window);
void apply_config(Window& window, const WindowInit& init);
base::Result<WindowState, std::string> read_state(Window& window);
Status apply_command(Window& window, const WindowCommand& command);

// scheme.cpp: answers a request of the own scheme.
void handle_scheme_request(WebKitURISchemeRequest* request, gpointer host);
// The whole of a request body; an error when the stream fails on the way.
base::Result<Bytes, std::string> read_all(GInputStream* stream);
// "scheme://host[:port]" of a URI, or "null" when it has none (about:blank, data:).
std::string origin_of(const char* uri);

// tray.cpp
std::unique_ptr<Tray> make_tray(GtkHost& host, const TraySpec& spec);
void destroy_tray(Tray& tray);
// A new pixbuf of a valid icon (RGBA rows).
GdkPixbuf* pixbuf_of(const Icon& icon);

// Physical pixels from GTK's logical ones, and back.
inline std::int32_t to_physical(int logical, int scale) { return logical * scale; }
inline int to_logical(std::int64_t physical, int scale) {
  return static_cast<int>(physical / (scale > 0 ? scale : 1));
}

}  // namespace trellis::gtk::detail
