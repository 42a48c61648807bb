// Private to trellis. The running application behind every App handle: plugins, states,
// handlers, windows, listeners and the host. It is the HostEvents of its host.
//
// Threads: main thread, except where a member says otherwise (states, config, host access,
// post_to_main, the channel hub).
#pragma once

#include "base/result.h"
#include "trellis/app.h"
#include "trellis/channel_hub.h"
#include "trellis/config.h"
#include "trellis/host.h"
#include "trellis/invoke.h"
#include "trellis/plugin.h"
#include "trellis/random.h"
#include "trellis/tray.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace trellis::detail {

// Printed before the error when the windows cannot be created or the setup hook fails.
inline constexpr std::string_view kSetupFailure = "Trellis could not set up the application: ";

#ifdef NDEBUG
#define TRELLIS_ASSERT_MAIN(core) ((void)0)
#else
#define TRELLIS_ASSERT_MAIN(core) (core).assert_main_thread()
#endif

using StateMap = std::unordered_map<std::type_index, std::shared_ptr<void>>;

struct Handlers {
  InvokeHandler invoke;
  PageLoadHandler page_load;
  SetupHook setup;
  // App commands that receive a JSON body that does not parse (Builder::own_json_errors).
  std::vector<std::string> own_json_errors;
};

class Core final : public HostEvents, public std::enable_shared_from_this<Core> {
 public:
  Core(Config config, std::shared_ptr<Host> host, std::string invoke_key,
       std::vector<std::unique_ptr<Plugin>> plugins, StateMap states, Handlers handlers);
  ~Core() override;

  App app() { return App(shared_from_this()); }
  Host& host() const { return *host_; }
  const Config& config() const { return config_; }
  ChannelHub& hub() const { return *hub_; }
  void assert_main_thread() const;

  // Build: initialise the plugins in order, then have the host set up the web views' environment.
  base::Result<void, std::string> initialize_plugins();
  base::Result<void, std::string> prepare_host();
  int run(RunCallback callback);

  // Any thread.
  std::shared_ptr<void> find_state(std::type_index type) const;
  bool add_state(std::type_index type, std::shared_ptr<void> value);
  void post_to_main(std::function<void(App&)> fn);
  PathResult known_folder(KnownFolder folder) const { return host_->known_folder(folder); }

  // Windows.
  bool has_window(std::string_view label) const { return windows_.count(label) != 0; }
  std::vector<std::string> window_labels() const;
  WebviewWindow window_handle(std::string label) { return WebviewWindow(shared_from_this(), label); }
  Webview webview_handle(std::string label) {
    std::string window = label;
    return Webview(shared_from_this(), std::move(label), std::move(window));
  }
  Status window_command(std::string_view label, const WindowCommand& command);
  base::Result<WindowState, std::string> window_state(std::string_view label);
  Status eval(std::string_view webview, std::string_view script);
  std::optional<Monitor> monitor_of(std::string_view label);

  // Events to pages.
  Status emit(std::string_view target, std::string_view event, const boost::json::value& payload);

  void exit(int code);
  void exit_process(int code);
  void deliver_second_launch(const SecondLaunch& launch);
  base::Result<TrayIcon, std::string> add_tray(TraySpec spec, MenuHandler menu,
                                               TrayIconHandler icon);
  bool ended() const { return ended_; }

  // HostEvents.
  void ready() override;
  void window_event(const WindowEvent& event) override;
  void webview_event(const WebviewEvent& event) override;
  void page_load(std::string_view webview_label, const PageLoadEvent& event) override;
  void ipc(IpcRequest request, IpcResponder respond) override;
  void tray_menu(std::string_view tray_id, std::string_view item_id) override;
  void tray_icon(const TrayIconEvent& event) override;
  void resumed() override;
  void main_events_cleared() override;
  void exit_requested(std::optional<int> code) override { request_exit(code); }
  void second_launch(const SecondLaunch& launch) override { deliver_second_launch(launch); }
  ServedAsset serve(std::string_view path) override;

 private:
  struct Tray {
    TraySpec spec;
    MenuHandler menu;
    TrayIconHandler icon;
  };
  struct Listener {
    std::string webview;
    std::string event;
    std::uint64_t handler;
  };
  // A page's listener of an application event ("plugin:app|register_listener"), by channel.
  struct AppListener {
    std::string webview;
    std::string event;
    std::uint64_t channel;
  };

  void dispatch(const RunEvent& event);
  void request_exit(std::optional<int> code);
  void fatal(std::string message);
  bool key_matches(std::string_view key) const;
  bool is_own_origin(std::string_view origin) const;
  std::string page_script(const std::string& label) const;
  std::string window_url(const WindowConfig& config) const;
  Resolver make_resolver(std::string command, IpcResponder respond);
  void route(InvokeRecord& record);

  // Core-module commands ("plugin:app|...", "plugin:window|..."...), in core_commands.cpp.
  void core_command(std::string_view module, InvokeRecord& record);
  void app_command(InvokeRecord& record);
  void event_command(InvokeRecord& record);
  void path_command(InvokeRecord& record);
  void window_command_call(InvokeRecord& record);
  void webview_command(InvokeRecord& record);
  void fetch_channel(InvokeRecord& record);

  Config config_;
  std::shared_ptr<Host> host_;
  std::string invoke_key_;
  // The own origin, then a development build's server.
  std::vector<std::string> own_origins_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  mutable std::shared_mutex states_mutex_;
  StateMap states_;
  Handlers handlers_;
  RunCallback callback_;
  std::shared_ptr<ChannelHub> hub_;

  std::map<std::string, bool, std::less<>> windows_;  // labels of the live windows
  std::vector<Listener> listeners_;
  std::vector<AppListener> app_listeners_;
  std::map<std::string, Tray, std::less<>> trays_;

  bool ran_ = false;
  bool running_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  bool ended_ = false;  // the process ended (exit_process or fail_fast on a test host)
  int ended_code_ = 0;
};

// Reaches the core behind a public handle.
struct Access {
  static const std::shared_ptr<Core>& core(const App& app) { return app.core_; }
};

// "scheme://host[:port]" of an http or https URL (the port only when it is not the scheme's
// default), as a page there reads location.origin; nothing for any other URL.
std::optional<std::string> http_origin(std::string_view url);

// The framework's page script for one web view (page_script.cpp).
struct PageScriptParams {
  std::string invoke_key;
  std::string origin;                     // the own origin, which answers the page's calls
  std::vector<std::string> page_origins;  // the origins whose pages may use the script
  std::string webview_label;
  std::string window_label;
};
std::string framework_page_script(const PageScriptParams& params);
// A part of the page script that runs only in pages of these origins: a host may inject into
// more (WebKit's patterns name no port).
std::string own_pages_only(std::string_view script, const std::vector<std::string>& origins);

// The not-found error of an unknown command.
std::string not_found_error(std::string_view command);
// The error of a command this host cannot carry out.
std::string unsupported_error(std::string_view command);
bool valid_event_name(std::string_view name);

}  // namespace trellis::detail
