// The backend interface: what a window host (GTK, headless) implements, and the calls it makes
// into the framework. Each window carries exactly one web view with the window's label.
//
// Threads: HostEvents are called by the host on its loop thread (the main thread), except serve()
// which may be called on any thread. Host members run on the main thread unless marked "any
// thread".
#pragma once

#include "base/result.h"
#include "trellis/config.h"
#include "trellis/events.h"
#include "trellis/invoke.h"
#include "trellis/paths.h"
#include "trellis/serving.h"
#include "trellis/tray.h"
#include "trellis/window.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis {

// IPC transport for hosts with a JavaScript page: the page script POSTs to
// <app origin> + kIpcPathPrefix + <percent-encoded command>, with the invoke key in the header
// kInvokeKeyHeader, and Content-Type "application/json" (body: the JSON arguments) or
// "application/octet-stream" (raw body). The answer body is ipc_answer_body().
inline constexpr std::string_view kIpcPathPrefix = "/__trellis/ipc/";
inline constexpr std::string_view kInvokeKeyHeader = "Trellis-Invoke-Key";

// One page call as the host received it.
struct IpcRequest {
  std::string webview_label;
  // Origin of the calling page ("scheme://host[:port]") as the host knows it, never taken from
  // data the page controls.
  std::string origin;
  std::string command;
  Headers headers;  // all request headers, the invoke key and Content-Type included
  Bytes body;
};

// Called once, on the main thread, with the answer.
using IpcResponder = std::function<void(const IpcAnswer&)>;

// The command of an IPC path ("/__trellis/ipc/plugin%3Aapp%7Cname" -> "plugin:app|name").
std::optional<std::string> ipc_command_from_path(std::string_view path);
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string ipc_answer_body(const IpcAnswer& answer);

// What a host needs to create a window besides its configuration.
struct WindowInit {
  std::string url;          // absolute: the own origin's page, or the configured URL
  std::string page_script;  // inject at document start, in pages of the own origins only
  std::string invoke_key;   // as embedded in page_script (the headless host sends it itself)
  std::optional<Icon> icon;
  // The origins whose pages are the application's own: the own origin, then a development
  // build's server. Only their pages get the page script, events and channel messages, and
  // only they may call in from outside the own origin.
  std::vector<std::string> own_origins;
  // The policy for pages that the serving layer does not answer (a development server's), as if
  // they had sent it themselves; unset: none.
  std::optional<std::string> page_policy;
};

// One channel message for a page: inline JSON, or a large message the page collects through
// kChannelFetchCommand with {"message": fetch_id}.
struct ChannelDelivery {
  std::uint64_t channel_id = 0;
  std::uint64_t index = 0;  // 0, 1, 2... per channel: the page hands them on in this order
  std::optional<std::string> json_text;
  std::uint64_t fetch_id = 0;
};

// One event for the listeners (handler ids) that a web view registered for it.
struct EventDelivery {
  std::string event;
  std::string payload_json;
  std::vector<std::uint64_t> handlers;
};

// JavaScript that hands a delivery to the framework's page script.
std::string channel_delivery_script(const ChannelDelivery& delivery);
std::string event_delivery_script(const EventDelivery& delivery);

class HostEvents {
 public:
  virtual ~HostEvents() = default;
  // The loop runs: create the windows, run the setup hook.
  virtual void ready() = 0;
  // A close request (the user, the window manager) does not destroy the window by itself: the
  // framework answers it with WindowCommandKind::close. The host reports destroyed afterwards.
  virtual void window_event(const WindowEvent& event) = 0;
  virtual void webview_event(const WebviewEvent& event) = 0;
  virtual void page_load(std::string_view webview_label, const PageLoadEvent& event) = 0;
  virtual void ipc(IpcRequest request, IpcResponder respond) = 0;
  virtual void tray_menu(std::string_view tray_id, std::string_view item_id) = 0;
  virtual void tray_icon(const TrayIconEvent& event) = 0;
  virtual void resumed() = 0;
  virtual void main_events_cleared() = 0;
  // The system asks the application to end (no code: end with 0).
  virtual void exit_requested(std::optional<int> code) = 0;
  // Another launch of the program handed over to this one.
  virtual void second_launch(const SecondLaunch& launch) = 0;
  // A request of the own origin that is not IPC (any thread).
  virtual ServedAsset serve(std::string_view path) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs the loop on the calling thread: ready() first, then events until quit(); then returns.
  virtual void run(HostEvents& events) = 0;
  // Ends the loop once the current callback returns.
  virtual void quit() = 0;
  // Any thread. Tasks run on the main thread in the order posted; after the loop ended they may
  // be dropped.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Any thread.
  virtual bool on_main_thread() const = 0;
  // Ends the process with the code. A real host never returns; a test host records the code and
  // returns, and the framework then stops as if the process had ended.
  virtual void exit_process(int code) = 0;
  // Ends the process at once with the message on stderr. A test host may record it and return.
  virtual void fail_fast(std::string_view message) = 0;
  // Any thread: "scheme://host[:port]" of the application's own pages.
  virtual std::string app_origin() const = 0;

  // Sets up what the web views of these windows share (their profile folders, made when
  // missing) and refuses a setting that the host cannot honour, naming the window and the
  // setting. `profile_dir` is the persistent profile of windows without a data directory of
  // their own: the local application-data folder of the identifier, "webview" below it, or why
  // that folder is not known. Once, while the application is built, before any window exists.
  virtual Status prepare(const std::vector<WindowConfig>& windows,
                         const PathResult& profile_dir) = 0;
  virtual Status create_window(const WindowConfig& config, const WindowInit& init) = 0;
  virtual base::Result<WindowState, std::string> window_state(std::string_view label) = 0;
  virtual Status window_command(std::string_view label, const WindowCommand& command) = 0;
  virtual Status eval(std::string_view webview_label, std::string_view script) = 0;
  virtual Status toggle_devtools(std::string_view webview_label) = 0;
  virtual void deliver_channel_message(std::string_view webview_label,
                                       const ChannelDelivery& delivery) = 0;
  virtual void deliver_event(std::string_view webview_label, const EventDelivery& delivery) = 0;

  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor();  // the first monitor by default
  virtual std::optional<Position> cursor_position() = 0;

  virtual Status create_tray(const TraySpec& spec) = 0;

  // Any thread. The OS folders (platform/known_folders.h) unless a host overrides them.
  virtual PathResult known_folder(KnownFolder folder) const;
};

}  // namespace trellis
