// An in-process host without a display, for tests. Its loop runs on the thread that created it
// (the test's thread); windows, web views and the tray are records. A test hands it a script
// (drive) that runs on the main thread once the application is ready and uses the driving
// functions below; each of them feeds the same framework entry points a real host uses and then
// runs the work that became due. Everything here is main-thread only, except post_to_main and
// known_folder.
#pragma once

#include "trellis/host.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trellis::headless {

struct Settings {
  std::string origin = "trellis://localhost";
  // The longest time one driving function, or the idle loop, waits for work to arrive.
  std::chrono::milliseconds wait{5000};
  std::vector<Monitor> monitors = {{"headless-1", {1920, 1080}, {0, 0}, 1.0}};
  std::optional<Position> cursor = Position{100, 100};
};

// The invoke key a call carries: the launch's, one of the same length with its last digit
// changed, none, an empty one, the launch's without its last digit, or with one digit more.
enum class Key { correct, wrong, none, empty, prefix, longer };

// One simulated page call.
struct Call {
  std::string webview = "main";
  std::optional<std::string> origin;  // nothing: the application's own origin
  Key key = Key::correct;
  std::string command;
  boost::json::value args = boost::json::object();
  // The arguments as the page's JSON text, sent as they are instead of `args` (text that is not
  // valid JSON included).
  std::optional<std::string> args_text;
  std::optional<Bytes> raw;  // a raw body instead of args
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Answer {
  bool settled = false;
  bool ok = false;
  boost::json::value value;
  // The error text of a rejected call ("" otherwise).
  std::string error() const;
};

struct WindowRecord {
  WindowConfig config;
  WindowInit init;
  WindowState state;
  bool destroyed = false;
  std::vector<WindowCommandKind> commands;  // every change asked, in order
  std::vector<std::string> evals;
  std::vector<ChannelDelivery> channel_messages;
  std::vector<EventDelivery> events;
  int drags = 0;
  int devtools_toggles = 0;
};

// What the application had the host prepare while it was built.
struct Prepared {
  std::vector<WindowConfig> windows;
  PathResult profile_dir;
};

struct TrayRecord {
  TraySpec spec;
  int menu_popups = 0;
};

class HeadlessHost : public Host {
 public:
  explicit HeadlessHost(Settings settings = {});
  ~HeadlessHost() override;

  // --- Driving (main thread, while the application runs) ---
  // Runs once the application is ready (windows created, setup done).
  void drive(std::function<void(HeadlessHost&)> script) { script_ = std::move(script); }
  // Makes one call and waits for its answer (at most the settings' wait).
  Answer invoke(const Call& call);
  // Makes one call and returns at once; the answer fills in as the loop runs.
  std::shared_ptr<const Answer> invoke_async(const Call& call);
  void page_load(std::string_view webview, PageLoadKind kind, std::string url);
  // Chooses an enabled menu item of a tray; false when no tray offers it.
  bool tray_menu_click(std::string_view item_id);
  void tray_icon_event(TrayIconEvent event);
  void second_launch(std::vector<std::string> args, std::string cwd);
  // The user closes the window (a close request).
  void close_window(std::string_view label);
  // The system asks the application to end.
  void request_exit(std::optional<int> code);
  // A request of the own origin that is not IPC.
  ServedAsset fetch(std::string_view path);
  // Runs due work until pred holds, the loop is ending, or the wait is over.
  bool pump_until(const std::function<bool()>& pred);
  // Runs the work that is due now.
  void pump();

  // --- Observation ---
  bool running() const { return running_ && !quit_; }
  const WindowRecord* window(std::string_view label) const;
  const TrayRecord* tray(std::string_view id) const;
  const std::optional<Prepared>& prepared() const { return prepared_; }
  // The messages a page channel received, in order; large ones collected through the
  // framework's channel fetch command, as the page does.
  std::vector<boost::json::value> channel_values(std::string_view webview, std::uint64_t channel);
  std::optional<int> process_exit_code() const { return process_exit_code_; }
  std::optional<std::string> fail_fast_message() const { return fail_fast_message_; }
  const std::string& invoke_key() const { return key_; }

  // --- Faults and settings ---
  void fail_window_creation(std::string label, std::string error);
  void fail_window_command(std::string label, WindowCommandKind kind, std::string error);
  void fail_window_state(std::string label, std::string error);
  void fail_tray(std::string error) { tray_failure_ = std::move(error); }
  void fail_prepare(std::string error) { prepare_failure_ = std::move(error); }
  void set_known_folder(KnownFolder folder, PathResult path);

  // --- Host ---
  void run(HostEvents& events) override;
  void quit() override { quit_ = true; }
  void post_to_main(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void exit_process(int code) override { process_exit_code_ = code; }
  void fail_fast(std::string_view message) override;
  std::string app_origin() const override { return settings_.origin; }
  Status prepare(const std::vector<WindowConfig>& windows, const PathResult& profile_dir) override;
  Status create_window(const WindowConfig& config, const WindowInit& init) override;
  base::Result<WindowState, std::string> window_state(std::string_view label) override;
  Status window_command(std::string_view label, const WindowCommand& command) override;
  Status eval(std::string_view webview_label, std::string_view script) override;
  Status toggle_devtools(std::string_view webview_label) override;
  void deliver_channel_message(std::string_view webview_label,
                               const ChannelDelivery& delivery) override;
  void deliver_event(std::string_view webview_label, const EventDelivery& delivery) override;
  std::vector<Monitor> monitors() override { return settings_.monitors; }
  std::optional<Position> cursor_position() override { return settings_.cursor; }
  Status create_tray(const TraySpec& spec) override;
  PathResult known_folder(KnownFolder folder) const override;

 private:
  bool run_pending();
  WindowRecord* live_window(std::string_view label);

  Settings settings_;
  std::thread::id main_;
  HostEvents* events_ = nullptr;
  std::function<void(HeadlessHost&)> script_;
  bool running_ = false;
  bool quit_ = false;
  std::string key_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;

  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::map<std::string, TrayRecord, std::less<>> trays_;
  std::map<std::string, std::string, std::less<>> creation_failures_;
  std::map<std::pair<std::string, WindowCommandKind>, std::string> command_failures_;
  std::map<std::string, std::string, std::less<>> state_failures_;
  std::optional<std::string> tray_failure_;
  std::optional<std::string> prepare_failure_;
  std::optional<Prepared> prepared_;
  mutable std::mutex folders_mutex_;
  std::map<KnownFolder, PathResult> folders_;
  std::optional<int> process_exit_code_;
  std::optional<std::string> fail_fast_message_;
};

}  // namespace trellis::headless
