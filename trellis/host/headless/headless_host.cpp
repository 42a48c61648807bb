/*
 * Implements a host with no display: run starts the application's events, hands the stored drive
 * script the host once, then loops running tasks queued by post_to_main until quit_ is set or
 * nothing arrives within the settings' wait. Each driving function feeds a HostEvents entry point
 * and then pumps, so the work it caused has run before it returns. invoke builds an IpcRequest and
 * waits on a shared Answer that the framework's reply callback fills. Windows, trays and web views
 * are only records in maps, and failure tables set in advance make chosen operations return their
 * error text. The task queue and the known folders are guarded by mutexes; the rest assumes the
 * main thread.
 */
#include "trellis/host/headless/headless_host.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>

namespace trellis::headless {

namespace json = boost::json;

// Only a settled rejection with a string value gives text; a success, an unsettled answer or a
// non-string rejection value gives an empty string.
std::string Answer::error() const {
  if (ok || !value.is_string()) return {};
  return std::string(value.get_string());
}

// The constructing thread becomes the main thread that on_main_thread compares against, so run is
// expected on this same thread.
HeadlessHost::HeadlessHost(Settings settings)
    : settings_(std::move(settings)), main_(std::this_thread::get_id()) {}

HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::run(HostEvents& events) {
  // events_ is set before any callback so the driving functions and invoke_async, which do nothing
  // while it is null, already work inside ready and the script.
  events_ = &events;
  running_ = true;
  quit_ = false;
  events.ready();
  // Each later step checks quit_ because a handler may call quit() during ready or resumed; the
  // remaining steps are then skipped.
  if (!quit_) events.resumed();
  if (!quit_ && script_) {
    // The script is moved out before it runs, so it runs at most once and script_ is empty while
    // it executes.
    auto script = std::move(script_);
    script(*this);
  }
  while (!quit_) {
    // After a batch of tasks, main_events_cleared is reported and the queue is checked again
    // without waiting, so tasks posted by those tasks run at once.
    if (run_pending()) {
      if (!quit_) events.main_events_cleared();
      continue;
    }
    // Idle: wait for work from other threads.
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and tasks queued after run_pending released the mutex;
    // wait_for returns false only when the whole settings_.wait (5000 ms by default) passes with
    // an empty queue.
    if (!wake_.wait_for(lock, settings_.wait, [&] { return !tasks_.empty(); })) {
      lock.unlock();
      // A run that stays idle for the whole wait is a test that forgot to end the application:
      // end it with the abort code so the test sees it.
      fail_fast("headless host: the application stayed idle and did not exit");
      // The exit request goes through the application's handler with the fail-fast code, and quit_
      // is set afterwards whatever that handler does.
      events.exit_requested(kFailFastExitCode);
      quit_ = true;
    }
  }
  // Once events_ is cleared, the driving functions return without acting.
  running_ = false;
  events_ = nullptr;
}

// Callable from any thread: the task is appended under the mutex and the notify comes after
// unlocking, waking either run's idle wait or pump_until.
void HeadlessHost::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

// Drains the queue in FIFO order, taking one task at a time under the lock and running it
// unlocked, so a task may post more tasks, which this same drain picks up. It stops once quit_ is
// set and leaves the rest queued; it returns whether any task ran.
bool HeadlessHost::run_pending() {
  bool any = false;
  while (!quit_) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    any = true;
  }
  return any;
}

void HeadlessHost::pump() { run_pending(); }

bool HeadlessHost::pump_until(const std::function<bool()>& pred) {
  // The deadline is fixed once, so the total wait across all wakeups is at most settings_.wait,
  // not that much per wakeup.
  const auto deadline = std::chrono::steady_clock::now() + settings_.wait;
  for (;;) {
    run_pending();
    if (pred()) return true;
    // After quit_ no more tasks will run here, so waiting longer could not make pred true.
    if (quit_) return false;
    std::unique_lock lock(mutex_);
    // On timeout pred gets one last check, so a condition met by the final drain still counts as
    // success.
    if (!wake_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return pred();
  }
}

// Only prints and records the message; execution continues, so a test can read fail_fast_message
// afterwards.
void HeadlessHost::fail_fast(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  fail_fast_message_ = std::string(message);
}

// The Answer is shared between the caller and the reply callback; settled turns true whenever the
// framework answers, which may be during a later pump.
std::shared_ptr<const Answer> HeadlessHost::invoke_async(const Call& call) {
  auto answer = std::make_shared<Answer>();
  // With no running application there is nowhere to send the request, so the answer is settled at
  // once as a rejection (ok stays false) with a string value.
  if (!events_) {
    answer->settled = true;
    answer->value = json::string("headless host: invoke outside a running application");
    return answer;
  }
  IpcRequest request;
  request.webview_label = call.webview;
  request.origin = call.origin.value_or(settings_.origin);
  request.command = call.command;
  // Key::correct sends key_ unchanged, and Key::none adds no key header at all.
  if (call.key != Key::none) {
    std::string key = key_;
    switch (call.key) {
      // Only the last character changes, keeping the length: a final '0' becomes '1', and any
      // other final character becomes '0'.
      case Key::wrong: key.back() = key.back() == '0' ? '1' : '0'; break;
      case Key::empty: key.clear(); break;
      case Key::prefix: key.pop_back(); break;
      case Key::longer: key += '0'; break;
      default: break;
    }
    // The key is added before call.headers, and Headers::get returns the first match, so a
    // same-named header in call.headers does not replace it for readers that use get.
    request.headers.add(std::string(kInvokeKeyHeader), key);
  }
  for (const auto& [name, value] : call.headers) request.headers.add(name, value);
  // raw takes precedence over args_text and args; args_text takes precedence over args and is sent
  // as-is even when it is not valid JSON.
  if (call.raw) {
    request.headers.add("Content-Type", "application/octet-stream");
    request.body = *call.raw;
  } else {
    request.headers.add("Content-Type", "application/json");
    std::string text = call.args_text ? *call.args_text : json::serialize(call.args);
    request.body.assign(text.begin(), text.end());
  }
  // The callback owns a copy of the shared pointer, so the Answer outlives a caller that drops its
  // own pointer before the reply comes.
  events_->ipc(std::move(request), [answer](const IpcAnswer& a) {
    if (answer->settled) return;  // a second answer would be a framework fault; keep the first
    answer->settled = true;
    answer->ok = a.ok;
    answer->value = a.value;
  });
  return answer;
}

Answer HeadlessHost::invoke(const Call& call) {
  auto answer = invoke_async(call);
  // If the deadline passes or the loop quits first, the returned copy still has settled false.
  pump_until([&] { return answer->settled; });
  return *answer;
}

void HeadlessHost::page_load(std::string_view webview, PageLoadKind kind, std::string url) {
  if (!events_) return;
  // Only a started load updates the recorded URL, and only for a window that is not destroyed; the
  // event itself is forwarded for any label.
  if (auto* w = live_window(webview); w && kind == PageLoadKind::started) w->init.url = url;
  events_->page_load(webview, PageLoadEvent{kind, std::move(url)});
  // pump runs the tasks the event queued, so their effects are visible when this returns.
  pump();
}

bool HeadlessHost::tray_menu_click(std::string_view item_id) {
  if (!events_) return false;
  // Trays are searched in id order and items in menu order; the first enabled item with that id
  // wins, and a disabled match is skipped, so another tray's item of that id can still be chosen.
  for (const auto& [id, tray] : trays_) {
    for (const auto& item : tray.spec.menu.items) {
      if (item.id == item_id && item.enabled) {
        std::string tray_id = id;
        events_->tray_menu(tray_id, item_id);
        pump();
        return true;
      }
    }
  }
  return false;
}

void HeadlessHost::tray_icon_event(TrayIconEvent event) {
  if (!events_) return;
  auto it = trays_.find(event.tray_id);
  if (it == trays_.end()) return;
  // The menu opens on a right click, and on a left one when the tray asks for that.
  if (auto* click = std::get_if<TrayClick>(&event.kind)) {
    // Only the button release counts: a right press followed by a right release raises menu_popups
    // by one.
    if (click->state == ButtonState::up &&
        (click->button == MouseButton::right ||
         (click->button == MouseButton::left && it->second.spec.show_menu_on_left_click))) {
      ++it->second.menu_popups;
    }
  }
  // The event is forwarded whether or not it opened a menu, but never for an unknown tray.
  events_->tray_icon(event);
  pump();
}

void HeadlessHost::second_launch(std::vector<std::string> args, std::string cwd) {
  if (!events_) return;
  events_->second_launch(SecondLaunch{std::move(args), std::move(cwd)});
  pump();
}

void HeadlessHost::close_window(std::string_view label) {
  if (!events_ || !live_window(label)) return;
  // Only a close request is sent; the record becomes destroyed only if the application then issues
  // a close window_command.
  events_->window_event(WindowEvent{std::string(label), WindowEventKind::close_requested});
  pump();
}

void HeadlessHost::request_exit(std::optional<int> code) {
  if (!events_) return;
  events_->exit_requested(code);
  pump();
}

ServedAsset HeadlessHost::fetch(std::string_view path) {
  // Outside run no handler can serve the path, so a 503 status is returned.
  if (!events_) return ServedAsset{.status = 503};
  return events_->serve(path);
}

const WindowRecord* HeadlessHost::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

const TrayRecord* HeadlessHost::tray(std::string_view id) const {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : &it->second;
}

// Destroyed windows stay in windows_ and remain visible through window(), but the operations that
// act on a window look them up here and treat them as absent.
WindowRecord* HeadlessHost::live_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second.destroyed ? nullptr : &it->second;
}

std::vector<json::value> HeadlessHost::channel_values(std::string_view webview,
                                                      std::uint64_t channel) {
  std::vector<ChannelDelivery> deliveries;
  // Deliveries are collected even from a destroyed window, since window() does not filter those
  // out.
  if (const auto* w = window(webview)) {
    for (const auto& d : w->channel_messages) {
      if (d.channel_id == channel) deliveries.push_back(d);
    }
  }
  // Sorted by delivery index; stable_sort keeps arrival order among equal indices.
  std::stable_sort(deliveries.begin(), deliveries.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<json::value> out;
  for (const auto& d : deliveries) {
    if (d.json_text) {
      // Small messages carry their JSON text inline; this parse overload throws if the text is not
      // valid JSON.
      out.push_back(json::parse(*d.json_text));
      continue;
    }
    // Large messages are fetched by one blocking invoke each, which pumps the loop; a rejected or
    // timed-out fetch puts null in its position so the positions still match the deliveries.
    Call fetch;
    fetch.webview = std::string(webview);
    fetch.command = std::string(kChannelFetchCommand);
    fetch.args = json::object{{"message", d.fetch_id}};
    Answer a = invoke(fetch);
    out.push_back(a.ok ? a.value : json::value(nullptr));
  }
  return out;
}

void HeadlessHost::fail_window_creation(std::string label, std::string error) {
  // A later call for the same label replaces the error; the entry is never removed, so every
  // creation attempt for that label fails.
  creation_failures_.insert_or_assign(std::move(label), std::move(error));
}

void HeadlessHost::fail_window_command(std::string label, WindowCommandKind kind,
                                       std::string error) {
  // Keyed by label and command kind, so only that kind of command fails for that window.
  command_failures_.insert_or_assign({std::move(label), kind}, std::move(error));
}

void HeadlessHost::fail_window_state(std::string label, std::string error) {
  state_failures_.insert_or_assign(std::move(label), std::move(error));
}

void HeadlessHost::set_known_folder(KnownFolder folder, PathResult path) {
  std::lock_guard lock(folders_mutex_);
  folders_.insert_or_assign(folder, std::move(path));
}

PathResult HeadlessHost::known_folder(KnownFolder folder) const {
  {
    // Read under folders_mutex_ because known_folder may be called off the main thread; without an
    // override, the base Host's answer is used, outside the lock.
    std::lock_guard lock(folders_mutex_);
    auto it = folders_.find(folder);
    if (it != folders_.end()) return it->second;
  }
  return Host::known_folder(folder);
}

Status HeadlessHost::prepare(const std::vector<WindowConfig>& windows,
                             const PathResult& profile_dir) {
  // On failure prepared_ keeps whatever it held before.
  if (prepare_failure_) return base::unexpected(*prepare_failure_);
  prepared_ = Prepared{windows, profile_dir};
  return {};
}

Status HeadlessHost::create_window(const WindowConfig& config, const WindowInit& init) {
  if (auto f = creation_failures_.find(config.label); f != creation_failures_.end()) {
    return base::unexpected(f->second);
  }
  // Every creation overwrites key_, so invoke sends the key of the most recently created window.
  key_ = init.invoke_key;
  WindowRecord record;
  record.config = config;
  record.init = init;
  WindowState& s = record.state;
  s.title = config.title;
  s.visible = config.visible;
  s.focused = config.visible && config.focus;
  s.maximized = config.maximized;
  s.fullscreen = config.fullscreen;
  s.decorated = config.decorations;
  s.shadow = config.shadow;
  s.resizable = config.resizable;
  s.maximizable = config.maximizable;
  s.minimizable = config.minimizable;
  s.closable = config.closable;
  s.always_on_top = config.always_on_top;
  Size size = config.size;
  // max_size is applied before min_size, so min wins a conflict: 800x600 with max 1000x500 and min
  // 900x400 gives 900x500.
  if (config.max_size) {
    size.width = std::min(size.width, config.max_size->width);
    size.height = std::min(size.height, config.max_size->height);
  }
  if (config.min_size) {
    size.width = std::max(size.width, config.min_size->width);
    size.height = std::max(size.height, config.min_size->height);
  }
  s.inner_size = s.outer_size = size;
  // With no frame, inner and outer size and position are equal; a missing position becomes a
  // value-initialized Position.
  s.inner_position = s.outer_position = config.position.value_or(Position{});
  // A record with the same label, including a destroyed one, is replaced.
  windows_.insert_or_assign(config.label, std::move(record));
  return {};
}

base::Result<WindowState, std::string> HeadlessHost::window_state(std::string_view label) {
  // The failure is checked before the window lookup, so it applies even to a missing or destroyed
  // window.
  if (auto f = state_failures_.find(label); f != state_failures_.end()) {
    return base::unexpected(f->second);
  }
  const WindowRecord* w = live_window(label);
  if (!w) return base::unexpected("no window `" + std::string(label) + "`");
  return w->state;
}

Status HeadlessHost::window_command(std::string_view label, const WindowCommand& c) {
  WindowRecord* w = live_window(label);
  if (!w) return base::unexpected("no window `" + std::string(label) + "`");
  // The command is recorded before the failure check, so a failed command still appears in
  // commands while its state change is not applied.
  w->commands.push_back(c.kind);
  if (auto f = command_failures_.find({std::string(label), c.kind}); f != command_failures_.end()) {
    return base::unexpected(f->second);
  }
  WindowState& s = w->state;
  switch (c.kind) {
    case WindowCommandKind::show: s.visible = true; break;
    case WindowCommandKind::hide: s.visible = false; s.focused = false; break;
    // Focus is granted only to a window that is visible and not minimized.
    case WindowCommandKind::set_focus: s.focused = s.visible && !s.minimized; break;
    case WindowCommandKind::minimize: s.minimized = true; s.focused = false; break;
    case WindowCommandKind::unminimize: s.minimized = false; break;
    case WindowCommandKind::maximize: s.maximized = true; break;
    case WindowCommandKind::unmaximize: s.maximized = false; break;
    case WindowCommandKind::toggle_maximize: s.maximized = !s.maximized; break;
    case WindowCommandKind::start_dragging: ++w->drags; break;
    case WindowCommandKind::set_decorations: s.decorated = c.flag; break;
    case WindowCommandKind::set_shadow: s.shadow = c.flag; break;
    case WindowCommandKind::set_fullscreen: s.fullscreen = c.flag; break;
    case WindowCommandKind::set_title: s.title = c.text; break;
    case WindowCommandKind::set_position:
      s.outer_position = s.inner_position = c.position;
      break;
    case WindowCommandKind::set_size: {
      // Only min_size is applied here: with min 400x300, a request for 200x500 gives 400x500.
      Size size = c.size;
      if (w->config.min_size) {
        size.width = std::max(size.width, w->config.min_size->width);
        size.height = std::max(size.height, w->config.min_size->height);
      }
      s.inner_size = s.outer_size = size;
      break;
    }
    case WindowCommandKind::close: {
      // Marked destroyed at once, so live_window refuses it from now on, while the destroyed event
      // waits in the queue.
      w->destroyed = true;
      s.visible = false;
      // The label is copied because the string_view need not outlive this call, and the task runs
      // later.
      std::string l(label);
      // Reported later, as a window system does.
      post_to_main([this, l] {
        // events_ is checked when the task runs, since run may have ended by then.
        if (events_) events_->window_event(WindowEvent{l, WindowEventKind::destroyed});
      });
      break;
    }
  }
  return {};
}

Status HeadlessHost::eval(std::string_view webview_label, std::string_view script) {
  WindowRecord* w = live_window(webview_label);
  if (!w) return base::unexpected("no web view `" + std::string(webview_label) + "`");
  w->evals.emplace_back(script);
  return {};
}

Status HeadlessHost::toggle_devtools(std::string_view webview_label) {
  WindowRecord* w = live_window(webview_label);
  if (!w) return base::unexpected("no web view `" + std::string(webview_label) + "`");
  ++w->devtools_toggles;
  return {};
}

void HeadlessHost::deliver_channel_message(std::string_view webview_label,
                                           const ChannelDelivery& delivery) {
  // Deliveries to a missing or destroyed web view are dropped without an error.
  if (WindowRecord* w = live_window(webview_label)) w->channel_messages.push_back(delivery);
}

void HeadlessHost::deliver_event(std::string_view webview_label, const EventDelivery& delivery) {
  if (WindowRecord* w = live_window(webview_label)) w->events.push_back(delivery);
}

Status HeadlessHost::create_tray(const TraySpec& spec) {
  if (tray_failure_) return base::unexpected(*tray_failure_);
  // A repeated id replaces the tray and resets its popup count to 0.
  trays_.insert_or_assign(spec.id, TrayRecord{spec, 0});
  return {};
}

}  // namespace trellis::headless
