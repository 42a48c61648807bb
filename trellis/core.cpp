/*
 * Runs the application core: it sets up plugins and the host environment, drives the host's main
 * loop, and answers every event the host reports. Host callbacks such as ready, window_event,
 * page_load and ipc arrive on the main thread. Each run event goes through dispatch to every
 * plugin in order and then to the run callback, and dispatch stops once ended_ is set. Page calls
 * pass through ipc, which checks the invoke key, the web view and the command gate and parses a
 * JSON body, then hands a record to route, which picks the channel fetch, a core module, a plugin
 * or the application's invoke handler. Other threads reach the main thread only through posted
 * closures that hold a weak reference, so they do nothing once the core is gone. The expected
 * order is initialize_plugins, prepare_host, then run at most once.
 */
#include "trellis/core.h"

#include "base/url.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

namespace trellis::detail {
namespace {

// Case-insensitive for ASCII only, and only the characters of s are lowered, so prefix must
// already be lower case; "Application/JSON; charset=utf-8" matches "application/json".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    // Adding 32 turns an ASCII capital into its small letter.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != b) return false;
  }
  return true;
}

// Module names that route hands to core_command before it looks at plugins, so a plugin with one
// of these names never receives "plugin:<name>|..." commands.
constexpr std::string_view kCoreModules[] = {"app",   "event", "image",     "menu",  "path",
                                             "resources", "tray", "webview", "window"};

// The page event of a drag of files.
std::optional<std::string_view> drag_event_name(WindowEventKind kind) {
  // Only the four drag kinds map to a page event; every other kind gives nothing, so window_event
  // emits nothing for it.
  switch (kind) {
    case WindowEventKind::drag_enter:
      return "trellis://drag-enter";
    case WindowEventKind::drag_over:
      return "trellis://drag-over";
    case WindowEventKind::drag_drop:
      return "trellis://drag-drop";
    case WindowEventKind::drag_leave:
      return "trellis://drag-leave";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> http_origin(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty()) {
    return std::nullopt;
  }
  return parsed->scheme + "://" + parsed->host_port();
}

std::string not_found_error(std::string_view command) {
  return "command `" + std::string(command) + "` not found";
}

std::string unsupported_error(std::string_view command) {
  return "command `" + std::string(command) + "` is not supported by this host";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Builds the own-origin list with the host's app origin first and, when config_.dev_url is set,
// the development server's origin second; value() throws std::bad_optional_access from the
// constructor if that URL has no http origin.
Core::Core(Config config, std::shared_ptr<Host> host, std::string invoke_key,
           std::vector<std::unique_ptr<Plugin>> plugins, StateMap states, Handlers handlers)
    : config_(std::move(config)),
      host_(std::move(host)),
      invoke_key_(std::move(invoke_key)),
      plugins_(std::move(plugins)),
      states_(std::move(states)),
      handlers_(std::move(handlers)),
      hub_(std::make_shared<ChannelHub>(host_)) {
  own_origins_.push_back(host_->app_origin());
  // The build has checked that a development server's URL has an origin.
  if (config_.dev_url) own_origins_.push_back(http_origin(*config_.dev_url).value());
}

// Closes every channel even when run was never called or returned before its own close_all.
Core::~Core() { hub_->close_all(); }

// Backs TRELLIS_ASSERT_MAIN, which does nothing in NDEBUG builds; in other builds a main-thread
// method reached from another thread ends in base::fail_fast.
void Core::assert_main_thread() const {
  if (!host_->on_main_thread()) base::fail_fast("trellis: main-thread call made on another thread");
}

// Initialises plugins in vector order, passing each its entry of config_.plugin_settings or null
// when it has none. The first failure stops the loop with an error naming the plugin. ended_ is
// checked before the result because a plugin may end the process on a test host, where
// exit_process and fatal return; that case is reported with its exit code instead.
base::Result<void, std::string> Core::initialize_plugins() {
  App self = app();
  for (auto& plugin : plugins_) {
    const std::string name = plugin->name();
    auto it = config_.plugin_settings.find(name);
    const boost::json::value* settings = it == config_.plugin_settings.end() ? nullptr : &it->second;
    auto r = plugin->initialize(self, settings);
    if (ended_) {
      return base::unexpected("the process ended while plugin `" + name +
                              "` started (exit code " + std::to_string(ended_code_) + ")");
    }
    if (!r) return base::unexpected("plugin `" + name + "` failed to initialize: " + r.error());
  }
  return {};
}

// The host receives the window configs and a profile folder "<app local data>/webview"; if the
// local data folder cannot be resolved, the error result is passed to the host unchanged.
base::Result<void, std::string> Core::prepare_host() {
  PathResult profile = app().path().app_local_data_dir();
  if (profile) *profile /= "webview";
  return host_->prepare(config_.windows, profile);
}

// Runs the host's loop and returns the exit code. If the process already ended during build on a
// test host, the loop never starts. After the loop, Exit is dispatched unless the process ended,
// channels close, and the callback, handlers and trays are dropped. The result is ended_code_ when
// the process ended, else exit_code_, which stays 0 when no exit was requested.
int Core::run(RunCallback callback) {
  TRELLIS_ASSERT_MAIN(*this);
  // ran_ is set before the ended_ check, so even a run that returns at once counts as the one
  // call.
  if (ran_) base::fail_fast("trellis: App::run called twice");
  ran_ = true;
  if (ended_) return ended_code_;
  callback_ = std::move(callback);
  running_ = true;
  // Blocks until the host quits; host events call into this core meanwhile, and running_ tells
  // request_exit, exit_process and fatal whether there is a loop to quit.
  host_->run(*this);
  running_ = false;
  if (!ended_) dispatch(Exit{});
  hub_->close_all();
  // Handlers may hold App handles; dropping them here keeps the core from owning itself.
  callback_ = nullptr;
  handlers_ = Handlers{};
  trays_.clear();
  return ended_ ? ended_code_ : exit_code_;
}

// Shared lock, so any number of threads may read at once; a type never added gives null.
std::shared_ptr<void> Core::find_state(std::type_index type) const {
  std::shared_lock lock(states_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// Exclusive lock; emplace keeps the first value of a type, so a second add of the same type
// returns false and leaves the stored state as it was.
bool Core::add_state(std::type_index type, std::shared_ptr<void> value) {
  std::unique_lock lock(states_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

// Callable from any thread: the closure holds only a weak reference, so a posted task never keeps
// the core alive and is dropped if the core is gone or the process has ended before it runs.
void Core::post_to_main(std::function<void(App&)> fn) {
  host_->post_to_main([weak = weak_from_this(), fn = std::move(fn)] {
    auto core = weak.lock();
    if (!core || core->ended_) return;
    App app = core->app();
    fn(app);
  });
}

// Labels come out in the map's sorted order, not in creation order.
std::vector<std::string> Core::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, live] : windows_) out.push_back(label);
  return out;
}

// Labels missing from windows_ get a not-found error, so the host is asked only about windows
// recorded by ready and not yet destroyed.
Status Core::window_command(std::string_view label, const WindowCommand& command) {
  TRELLIS_ASSERT_MAIN(*this);
  if (!has_window(label)) return base::unexpected("window `" + std::string(label) + "` not found");
  return host_->window_command(label, command);
}

base::Result<WindowState, std::string> Core::window_state(std::string_view label) {
  TRELLIS_ASSERT_MAIN(*this);
  if (!has_window(label)) return base::unexpected("window `" + std::string(label) + "` not found");
  return host_->window_state(label);
}

// Each window holds one web view with the same label, so the window map also serves as the web
// view check.
Status Core::eval(std::string_view webview, std::string_view script) {
  TRELLIS_ASSERT_MAIN(*this);
  if (!has_window(webview)) {
    return base::unexpected("web view `" + std::string(webview) + "` not found");
  }
  return host_->eval(webview, script);
}

// Uses the window's outer frame: a window at (100, 50) sized 800 by 600 has its centre at (500,
// 350), and the first monitor whose rectangle holds that point (left and top inclusive, right and
// bottom exclusive) is returned. The sums are widened to 64 bits so position plus size cannot
// overflow. A failed window state gives nothing.
std::optional<Monitor> Core::monitor_of(std::string_view label) {
  auto state = window_state(label);
  if (!state) return std::nullopt;
  // The monitor holding the window's centre; else the primary one.
  std::int64_t cx = std::int64_t{state->outer_position.x} + state->outer_size.width / 2;
  std::int64_t cy = std::int64_t{state->outer_position.y} + state->outer_size.height / 2;
  for (const auto& m : host_->monitors()) {
    if (cx >= m.position.x && cx < std::int64_t{m.position.x} + m.size.width &&
        cy >= m.position.y && cy < std::int64_t{m.position.y} + m.size.height) {
      return m;
    }
  }
  return host_->primary_monitor();
}

// Serialises the payload once and groups the matching listeners by web view, so each web view gets
// one delivery that carries all of its handler ids for this event. An empty target reaches every
// web view; otherwise only listeners on that label match. With no matching listener nothing is
// delivered, yet the call still succeeds.
Status Core::emit(std::string_view target, std::string_view event,
                  const boost::json::value& payload) {
  TRELLIS_ASSERT_MAIN(*this);
  if (!valid_event_name(event)) {
    return base::unexpected("invalid event name `" + std::string(event) +
                            "`: use letters, digits, `-`, `/`, `:` and `_`");
  }
  const std::string text = boost::json::serialize(payload);
  std::map<std::string, EventDelivery, std::less<>> by_webview;
  for (const auto& l : listeners_) {
    if (l.event != event || (!target.empty() && l.webview != target)) continue;
    auto& d = by_webview[l.webview];
    d.event = std::string(event);
    d.payload_json = text;
    d.handlers.push_back(l.handler);
  }
  for (const auto& [webview, delivery] : by_webview) host_->deliver_event(webview, delivery);
  return {};
}

// Callable from any thread: the request is posted and runs later on the main thread, and a core
// destroyed meanwhile ignores it.
void Core::exit(int code) {
  host_->post_to_main([weak = weak_from_this(), code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}

// Acts at most once per run and only while the loop runs; later requests, or any after the process
// ended, are ignored. A missing code is stored as 0, but ExitRequested carries the code exactly as
// it was given.
void Core::request_exit(std::optional<int> code) {
  if (exiting_ || ended_ || !running_) return;
  exiting_ = true;
  exit_code_ = code.value_or(0);
  dispatch(ExitRequested{code});
  host_->quit();
}

void Core::exit_process(int code) {
  host_->exit_process(code);
  // Only a test host returns: behave as if the process had ended here.
  ended_ = true;
  ended_code_ = code;
  // Before run there is no loop to quit; ended_ alone then makes run return ended_code_ at once.
  if (running_) host_->quit();
}

// Works like exit_process but through the host's fail_fast; on a host that returns, the process
// counts as ended with kFailFastExitCode and every later dispatch stops.
void Core::fatal(std::string message) {
  host_->fail_fast(message);
  ended_ = true;
  ended_code_ = kFailFastExitCode;
  if (running_) host_->quit();
}

// Offers the launch to each plugin in order and stops as soon as one of them ends the process.
void Core::deliver_second_launch(const SecondLaunch& launch) {
  TRELLIS_ASSERT_MAIN(*this);
  App self = app();
  for (auto& plugin : plugins_) {
    if (ended_) return;
    plugin->on_second_launch(self, launch);
  }
}

// Checks everything before the host is asked: the id must be non-empty and unused, an icon's bytes
// must match its size, and every menu item needs a non-empty id that no earlier item has. The tray
// is recorded with its handlers only after the host creates it, so a host failure leaves trays_
// unchanged and the id free.
base::Result<TrayIcon, std::string> Core::add_tray(TraySpec spec, MenuHandler menu,
                                                   TrayIconHandler icon) {
  TRELLIS_ASSERT_MAIN(*this);
  if (spec.id.empty()) return base::unexpected(std::string("a tray needs an id"));
  if (trays_.count(spec.id)) {
    return base::unexpected("a tray with the id `" + spec.id + "` exists already");
  }
  if (spec.icon && !spec.icon->valid()) {
    return base::unexpected(std::string("the tray icon's bytes do not match its size"));
  }
  for (std::size_t i = 0; i < spec.menu.items.size(); ++i) {
    const auto& id = spec.menu.items[i].id;
    if (id.empty()) return base::unexpected(std::string("a tray menu item needs an id"));
    for (std::size_t j = 0; j < i; ++j) {
      if (spec.menu.items[j].id == id) {
        return base::unexpected("the tray menu holds the item id `" + id + "` twice");
      }
    }
  }
  auto created = host_->create_tray(spec);
  if (!created) return base::unexpected(created.error());
  // The id is copied before spec is moved into the map.
  std::string id = spec.id;
  trays_.emplace(id, Tray{std::move(spec), std::move(menu), std::move(icon)});
  return TrayIcon(std::move(id));
}

// Plugins see each event before the run callback, in vector order; once ended_ is set, no later
// plugin and no callback is called.
void Core::dispatch(const RunEvent& event) {
  App self = app();
  for (auto& plugin : plugins_) {
    if (ended_) return;
    plugin->on_run_event(self, event);
  }
  if (callback_ && !ended_) callback_(self, event);
}

bool Core::key_matches(std::string_view key) const {
  // Constant time over the key's length, so timing tells nothing about a guess.
  if (key.size() != invoke_key_.size()) return false;
  // diff collects every differing bit, so it is zero only when all bytes match; a length mismatch
  // returns at once, so timing can reveal only the key's length.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(key[i] ^ invoke_key_[i]);
  }
  return diff == 0;
}

// Exact string match against the app origin and, in development, the dev server's origin.
bool Core::is_own_origin(std::string_view origin) const {
  return std::find(own_origins_.begin(), own_origins_.end(), origin) != own_origins_.end();
}

// Builds the framework script for one web view, whose label doubles as its window label, then
// appends each plugin's non-empty script wrapped by own_pages_only. The "\n;" separator ends any
// statement left open by the part before.
std::string Core::page_script(const std::string& label) const {
  std::string script =
      framework_page_script({invoke_key_, host_->app_origin(), own_origins_, label, label});
  for (const auto& plugin : plugins_) {
    std::string extra = plugin->page_script();
    if (!extra.empty()) {
      script += "\n;";
      script += own_pages_only(extra, own_origins_);
    }
  }
  return script;
}

// A URL with "://" passes through unchanged. Otherwise leading slashes are dropped and the page is
// resolved against the dev server in development, or else joined to the app origin: "/about.html"
// gives "<app origin>/about.html", and "" or "index.html" in development gives the dev URL itself.
std::string Core::window_url(const WindowConfig& config) const {
  if (config.url.find("://") != std::string::npos) return config.url;
  std::string_view page = config.url;
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (config_.dev_url) {
    // The development server answers its entry page at its root, as the serving layer does.
    if (page.empty() || page == "index.html") return *config_.dev_url;
    auto url = base::parse_url(page, *config_.dev_url);
    // A page that does not parse against the dev URL falls back to the app origin.
    if (url) return url->href();
  }
  return host_->app_origin() + "/" + std::string(page);
}

// Creates each window marked create, records it in windows_ and opens its page in the hub; the
// first creation failure goes to fatal and stops everything. Then each plugin hears of each live
// window, the setup hook runs, and Ready is dispatched, and each of these steps is skipped once
// the process has ended.
void Core::ready() {
  TRELLIS_ASSERT_MAIN(*this);
  for (const auto& w : config_.windows) {
    if (!w.create) continue;
    WindowInit init{window_url(w), page_script(w.label), invoke_key_, config_.default_window_icon,
                    own_origins_,  std::nullopt};
    // One policy for the pages of every own origin: the development server sends none itself,
    // and its pages call across to the own origin.
    if (config_.dev_url)
      init.page_policy = csp_with_connect_source(config_.csp, host_->app_origin());
    auto created = host_->create_window(w, init);
    if (!created) {
      fatal(std::string(kSetupFailure) + "window `" + w.label + "`: " + created.error());
      return;
    }
    windows_.emplace(w.label, true);
    hub_->open_page(w.label);
  }
  App self = app();
  for (const auto& w : config_.windows) {
    // Only windows recorded by the loop above, in config order.
    if (!has_window(w.label)) continue;
    WebviewWindow handle = window_handle(w.label);
    for (auto& plugin : plugins_) {
      if (ended_) return;
      plugin->on_window_created(self, handle);
    }
  }
  // A setup error is fatal, so Ready is never dispatched after it.
  if (handlers_.setup && !ended_) {
    auto r = handlers_.setup(self);
    if (!r) {
      fatal(std::string(kSetupFailure) + r.error());
      return;
    }
  }
  if (!ended_) dispatch(Ready{});
}

// Windows the core does not know are ignored. A destroyed window loses its record, channels and
// listeners before dispatch, so handlers already see it gone. Drag events are then forwarded to
// the window's own page, a close request always closes the window, and losing the last window
// posts an exit request.
void Core::window_event(const WindowEvent& event) {
  TRELLIS_ASSERT_MAIN(*this);
  if (!has_window(event.label)) return;
  if (event.kind == WindowEventKind::destroyed) {
    // find cannot miss here because has_window just succeeded.
    windows_.erase(windows_.find(event.label));
    hub_->close_webview(event.label);
    std::erase_if(listeners_, [&](const Listener& l) { return l.webview == event.label; });
    std::erase_if(app_listeners_, [&](const AppListener& l) { return l.webview == event.label; });
  }
  dispatch(event);
  if (auto drag = drag_event_name(event.kind)) {
    // The page of the window hears of the files dragged onto it.
    boost::json::value payload = nullptr;
    if (event.kind != WindowEventKind::drag_leave) {
      boost::json::object o{{"position", {{"x", event.position.x}, {"y", event.position.y}}}};
      if (event.kind != WindowEventKind::drag_over) {
        boost::json::array paths;
        for (const auto& p : event.paths) paths.emplace_back(boost::json::string(p));
        o["paths"] = std::move(paths);
      }
      payload = std::move(o);
    }
    (void)emit(event.label, *drag, payload);
  }
  if (event.kind == WindowEventKind::close_requested) {
    // Closing is never prevented.
    (void)host_->window_command(event.label, WindowCommand{.kind = WindowCommandKind::close});
  } else if (event.kind == WindowEventKind::destroyed && windows_.empty()) {
    // Nothing keeps the application alive without a window.
    host_->post_to_main([weak = weak_from_this()] {
      // Posted rather than called directly, so the exit request runs after this event has
      // finished.
      if (auto core = weak.lock()) core->request_exit(std::nullopt);
    });
  }
}

// Forwarded to dispatch without any window check.
void Core::webview_event(const WebviewEvent& event) {
  TRELLIS_ASSERT_MAIN(*this);
  dispatch(event);
}

void Core::page_load(std::string_view webview_label, const PageLoadEvent& event) {
  TRELLIS_ASSERT_MAIN(*this);
  if (!has_window(webview_label)) return;
  if (event.kind == PageLoadKind::started) {
    // A new page: the channels and listeners of the one before end here.
    hub_->open_page(webview_label);
    std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview_label; });
    std::erase_if(app_listeners_, [&](const AppListener& l) { return l.webview == webview_label; });
  }
  // The application's handler sees both started and finished loads, after the cleanup above.
  if (handlers_.page_load) handlers_.page_load(webview_handle(std::string(webview_label)), event);
}

// The resolver may be answered from any thread: the answer is posted to the main thread for
// respond, and dropped if the core has gone by then.
Resolver Core::make_resolver(std::string command, IpcResponder respond) {
  return Resolver(std::move(command), [weak = weak_from_this(), respond = std::move(respond)](
                                          IpcAnswer answer) {
    auto core = weak.lock();
    if (!core) return;
    core->host_->post_to_main([respond, answer = std::move(answer)] { respond(answer); });
  });
}

// Checks run in a fixed order, and each rejection is answered through the resolver: the invoke
// key, the web view, the gate for command, origin and window, then the body. The key header is
// removed before the record is built, so no command ever sees it.
void Core::ipc(IpcRequest request, IpcResponder respond) {
  TRELLIS_ASSERT_MAIN(*this);
  Resolver resolver = make_resolver(request.command, std::move(respond));
  // The key first: a caller without it learns nothing, not even which web views exist.
  auto key = request.headers.get(kInvokeKeyHeader);
  if (!key || !key_matches(*key)) {
    resolver.reject("call of `" + request.command + "` refused: wrong or missing invoke key");
    return;
  }
  request.headers.remove(kInvokeKeyHeader);
  if (!has_window(request.webview_label)) {
    resolver.reject("web view `" + request.webview_label + "` not found");
    return;
  }

  // own tells the gate whether the call comes from one of the own origins.
  const bool own = is_own_origin(request.origin);
  const std::string& window = request.webview_label;  // one web view per window, same label
  auto pass = check_command(config_.grant, config_.app_manifest_exists,
                            GateCall{request.command, own, window, request.webview_label});
  if (!pass) {
    resolver.reject(pass.error());
    return;
  }

  // Only a Content-Type starting with application/json, in any case, is parsed; any other body
  // stays raw bytes. A body that fails to parse is rejected unless the command is listed in
  // handlers_.own_json_errors, which then receives the raw bytes as MalformedJson.
  InvokeBody body;
  auto type = request.headers.get("Content-Type");
  if (type && starts_with_ci(*type, "application/json")) {
    boost::system::error_code ec;
    std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    boost::json::value parsed = boost::json::parse(text, ec);
    if (!ec) {
      body = std::move(parsed);
    } else if (std::find(handlers_.own_json_errors.begin(), handlers_.own_json_errors.end(),
                         request.command) != handlers_.own_json_errors.end()) {
      // The command answers such a body in its own words, after its other checks.
      body = MalformedJson{std::move(request.body)};
    } else {
      resolver.reject(malformed_json_error(request.command));
      return;
    }
  } else {
    body = std::move(request.body);
  }

  // page_generation records which page of the web view made the call, read from the hub at this
  // moment.
  InvokeRecord record{
      .command = request.command,
      .body = std::move(body),
      .headers = std::move(request.headers),
      .webview = webview_handle(request.webview_label),
      .origin = std::move(request.origin),
      .own_origin = own,
      .command_scope = std::move(pass->command_scope),
      .global_scope = std::move(pass->global_scope),
      .resolver = std::move(resolver),
      .app = app(),
      .page_generation = hub_->generation(request.webview_label),
  };
  route(record);
}

// Picks the handler by command name: the channel-fetch command first, then
// "plugin:<module>|<command>" names, then the application's invoke handler. "plugin:window|title"
// reaches core_command with module "window", while "plugin:dialog|open" goes to a plugin named
// "dialog" if there is one. A plugin name without '|' is not found, and a plugin that returns
// false from handle_command gets its call rejected here.
void Core::route(InvokeRecord& record) {
  std::string_view command = record.command;
  if (command == kChannelFetchCommand) {
    fetch_channel(record);
    return;
  }
  // substr is clamped to the name's length, so a shorter name simply fails the comparison.
  if (command.substr(0, 7) == "plugin:") {
    std::string_view rest = command.substr(7);
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) {
      record.resolver.reject(not_found_error(command));
      return;
    }
    std::string_view module = rest.substr(0, bar);
    for (std::string_view m : kCoreModules) {
      if (m == module) {
        core_command(module, record);
        return;
      }
    }
    App self = app();
    for (auto& plugin : plugins_) {
      if (plugin->name() == module) {
        if (!plugin->handle_command(self, record)) record.resolver.reject(not_found_error(command));
        return;
      }
    }
    record.resolver.reject(not_found_error(command));
    return;
  }
  // An invoke handler that returns true takes over the record's resolver.
  if (!handlers_.invoke || !handlers_.invoke(record)) {
    // The record was not taken, so its resolver still answers.
    record.resolver.reject(not_found_error(command));
  }
}

// Unknown tray ids are ignored. MenuEvent reaches plugins and the run callback first; the tray is
// then looked up again because the map may have changed while they ran, and its handler is copied
// so the call does not depend on the map entry.
void Core::tray_menu(std::string_view tray_id, std::string_view item_id) {
  TRELLIS_ASSERT_MAIN(*this);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return;
  MenuEvent event{std::string(item_id)};
  dispatch(event);
  it = trays_.find(tray_id);
  if (it != trays_.end() && it->second.menu && !ended_) {
    App self = app();
    MenuHandler handler = it->second.menu;
    handler(self, event);
  }
}

// Same order as tray_menu: plugins and the run callback first, then the tray's own icon handler,
// found again and copied before it is called.
void Core::tray_icon(const TrayIconEvent& event) {
  TRELLIS_ASSERT_MAIN(*this);
  auto it = trays_.find(event.tray_id);
  if (it == trays_.end()) return;
  dispatch(event);
  it = trays_.find(event.tray_id);
  if (it != trays_.end() && it->second.icon && !ended_) {
    App self = app();
    TrayIconHandler handler = it->second.icon;
    handler(self, event);
  }
}

// Forwarded straight to dispatch, like main_events_cleared below.
void Core::resumed() { dispatch(Resumed{}); }

void Core::main_events_cleared() { dispatch(MainEventsCleared{}); }

// With no assets configured, every path gets a 404 with a plain-text content type; otherwise
// serve_asset answers using the configured CSP.
ServedAsset Core::serve(std::string_view path) {
  if (!config_.assets) {
    ServedAsset none;
    none.status = 404;
    none.content_type = "text/plain; charset=utf-8";
    none.headers.emplace_back("Content-Type", none.content_type);
    return none;
  }
  return serve_asset(*config_.assets, config_.csp, path);
}

}  // namespace trellis::detail
