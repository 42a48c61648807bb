/*
 * App, WebviewWindow, Webview, TrayBuilder and PathResolver are thin handles around one shared
 * Core; their methods forward each call to it, so a handle is only as valid as the Core's own
 * checks on labels and state. Builder gathers plugins, managed states, handlers and a freshly
 * drawn invoke key in a private Parts. Builder::build checks the Config, moves all of Parts into a
 * new Core, and then starts the plugins before preparing the host. The window getters each fetch
 * one whole WindowState and pick a single field from it. The path helpers join the application
 * identifier onto an OS known folder, after checking that the identifier names exactly one folder.
 */
#include "trellis/app.h"

#include "trellis/core.h"
#include "trellis/host.h"
#include "trellis/tray.h"

#include <set>

namespace trellis {

using detail::Core;

// App

const Config& App::config() const { return core_->config(); }

// The resolver gets the same Core, so paths follow this application's identifier and known
// folders.
PathResolver App::path() const { return PathResolver(core_); }

void App::post_to_main(std::function<void(App&)> fn) const { core_->post_to_main(std::move(fn)); }

std::shared_ptr<void> App::find_state(std::type_index type) const {
  return core_->find_state(type);
}

bool App::add_state(std::type_index type, std::shared_ptr<void> value) const {
  return core_->add_state(type, std::move(value));
}

// typeid(T).name() is implementation-defined and may be a mangled name, so the message can name
// the type in that form.
void App::missing_state(const char* type_name) {
  std::string message = "trellis: state not managed: ";
  message += type_name;
  base::fail_fast(message.c_str());
}

// The existence check comes first, so an unknown label yields nullopt instead of a handle.
// window_handle takes a std::string, so the view is copied.
std::optional<WebviewWindow> App::get_webview_window(std::string_view label) const {
  TRELLIS_ASSERT_MAIN(*core_);
  if (!core_->has_window(label)) return std::nullopt;
  return core_->window_handle(std::string(label));
}

// One handle per label, in the order window_labels returns them.
std::vector<WebviewWindow> App::webview_windows() const {
  TRELLIS_ASSERT_MAIN(*core_);
  std::vector<WebviewWindow> out;
  for (auto& label : core_->window_labels()) out.push_back(core_->window_handle(label));
  return out;
}

std::optional<Webview> App::get_webview(std::string_view label) const {
  TRELLIS_ASSERT_MAIN(*core_);
  if (!core_->has_window(label)) return std::nullopt;
  return core_->webview_handle(std::string(label));
}

// An empty label tells Core to target every web view.
Status App::emit(std::string_view event, const boost::json::value& payload) const {
  return core_->emit({}, event, payload);
}

Status App::emit_to(std::string_view label, std::string_view event,
                    const boost::json::value& payload) const {
  // Without this check an empty label would reach Core as the broadcast target and emit to every
  // web view.
  if (label.empty()) return base::unexpected(std::string("an event target needs a label"));
  return core_->emit(label, event, payload);
}

void App::exit(int code) const { core_->exit(code); }

void App::exit_process(int code) const { core_->exit_process(code); }

void App::deliver_second_launch(const SecondLaunch& launch) const {
  core_->deliver_second_launch(launch);
}

int App::run(RunCallback callback) { return core_->run(std::move(callback)); }

// Builder

struct Builder::Parts {
  // Drawn once, when the Builder is constructed. A moved Builder carries the same key, since Parts
  // moves as a whole.
  std::string key = detail::draw_invoke_key();
  std::vector<std::unique_ptr<Plugin>> plugins;
  detail::StateMap states;
  detail::Handlers handlers;
  // Set at the very start of build, even if that build then fails, so a Builder can never be built
  // a second time.
  bool built = false;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Replacing in place keeps the earlier plugin's position. Registering A, B, then another A leaves
// the order new-A, B.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  if (!plugin) base::fail_fast("trellis: null plugin registered");
  const std::string name = plugin->name();
  for (auto& p : parts_->plugins) {
    if (p->name() == name) {
      p = std::move(plugin);
      return *this;
    }
  }
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

void Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
  // The first registration of a type stays.
  parts_->states.emplace(type, std::move(value));
}

// This setter and the three below overwrite the handler stored earlier; only the last call counts.
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->handlers.invoke = std::move(handler);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHandler handler) {
  parts_->handlers.page_load = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->handlers.setup = std::move(hook);
  return *this;
}

Builder& Builder::own_json_errors(std::vector<std::string> commands) {
  parts_->handlers.own_json_errors = std::move(commands);
  return *this;
}

const std::string& Builder::invoke_key() const { return parts_->key; }

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts_->plugins) names.push_back(p->name());
  return names;
}

base::Result<App, std::string> Builder::build(Config config, std::shared_ptr<Host> host) {
  // build moves plugins, states and handlers out of Parts, so a second build would start from
  // empty parts.
  if (parts_->built) base::fail_fast("trellis: Builder::build called twice");
  parts_->built = true;
  // This returns an error, but built is already true, so the Builder cannot be retried with a
  // host.
  if (!host) return base::unexpected(std::string("no window host"));
  if (!host->on_main_thread()) base::fail_fast("trellis: build off the main thread");
  // std::less<> allows lookups by string_view without building a std::string.
  std::set<std::string, std::less<>> labels;
  for (const auto& w : config.windows) {
    if (w.label.empty()) return base::unexpected(std::string("a window needs a label"));
    // insert reports false for a label already seen. Two windows labelled "main" fail here with an
    // error naming "main".
    if (!labels.insert(w.label).second) {
      return base::unexpected("two windows have the label `" + w.label + "`");
    }
  }
  // Checked only when a development URL is set; any build without one skips this.
  if (config.dev_url && !detail::http_origin(*config.dev_url)) {
    return base::unexpected("the development server `" + *config.dev_url +
                            "` is not an http or https URL");
  }
  // Parts is left holding moved-from members; the Core now owns the plugins, states and handlers.
  auto core = std::make_shared<Core>(std::move(config), std::move(host), parts_->key,
                                     std::move(parts_->plugins), std::move(parts_->states),
                                     std::move(parts_->handlers));
  // A plugin's error is returned as it is, and the new Core is dropped together with the failed
  // result.
  auto started = core->initialize_plugins();
  if (!started) return base::unexpected(started.error());
  // After the plugins: a later launch has handed over and ended before the profile is touched.
  auto prepared = core->prepare_host();
  if (!prepared) return base::unexpected(prepared.error());
  return App(std::move(core));
}

// Windows

Webview WebviewWindow::webview() const { return Webview(core_, label_, label_); }

// Every window setter below goes through this one call, keyed by the window's label.
Status WebviewWindow::apply(const WindowCommand& command) const {
  return core_->window_command(label_, command);
}

namespace {
// Only kind is set; flag, size, position and text keep their default values.
WindowCommand make(WindowCommandKind kind) { return WindowCommand{.kind = kind}; }
}  // namespace

Status WebviewWindow::show() const { return apply(make(WindowCommandKind::show)); }
Status WebviewWindow::hide() const { return apply(make(WindowCommandKind::hide)); }
Status WebviewWindow::set_focus() const { return apply(make(WindowCommandKind::set_focus)); }
Status WebviewWindow::minimize() const { return apply(make(WindowCommandKind::minimize)); }
Status WebviewWindow::unminimize() const { return apply(make(WindowCommandKind::unminimize)); }
Status WebviewWindow::maximize() const { return apply(make(WindowCommandKind::maximize)); }
Status WebviewWindow::unmaximize() const { return apply(make(WindowCommandKind::unmaximize)); }
Status WebviewWindow::toggle_maximize() const {
  return apply(make(WindowCommandKind::toggle_maximize));
}
Status WebviewWindow::close() const { return apply(make(WindowCommandKind::close)); }
Status WebviewWindow::start_dragging() const {
  return apply(make(WindowCommandKind::start_dragging));
}
// The flag carries on or off; the other two flag setters work the same way.
Status WebviewWindow::set_decorations(bool on) const {
  return apply(WindowCommand{.kind = WindowCommandKind::set_decorations, .flag = on});
}
Status WebviewWindow::set_shadow(bool on) const {
  return apply(WindowCommand{.kind = WindowCommandKind::set_shadow, .flag = on});
}
Status WebviewWindow::set_fullscreen(bool on) const {
  return apply(WindowCommand{.kind = WindowCommandKind::set_fullscreen, .flag = on});
}
Status WebviewWindow::set_size(Size inner) const {
  WindowCommand c{.kind = WindowCommandKind::set_size};
  c.size = inner;
  return apply(c);
}
Status WebviewWindow::set_position(Position outer) const {
  WindowCommand c{.kind = WindowCommandKind::set_position};
  c.position = outer;
  return apply(c);
}
Status WebviewWindow::set_title(std::string title) const {
  WindowCommand c{.kind = WindowCommandKind::set_title};
  c.text = std::move(title);
  return apply(c);
}

// Queries the Core on every call; nothing is cached in the handle.
base::Result<WindowState, std::string> WebviewWindow::state() const {
  return core_->window_state(label_);
}

namespace {
// Passes a failed query's error through unchanged. Each getter below calls state() separately, so
// reading two fields takes two queries and they may come from different moments.
template <class T, class F>
base::Result<T, std::string> field(const base::Result<WindowState, std::string>& s, F get) {
  if (!s) return base::unexpected(s.error());
  return get(*s);
}
}  // namespace

base::Result<bool, std::string> WebviewWindow::is_decorated() const {
  return field<bool>(state(), [](const WindowState& s) { return s.decorated; });
}
base::Result<bool, std::string> WebviewWindow::is_maximized() const {
  return field<bool>(state(), [](const WindowState& s) { return s.maximized; });
}
base::Result<bool, std::string> WebviewWindow::is_minimized() const {
  return field<bool>(state(), [](const WindowState& s) { return s.minimized; });
}
base::Result<bool, std::string> WebviewWindow::is_fullscreen() const {
  return field<bool>(state(), [](const WindowState& s) { return s.fullscreen; });
}
base::Result<bool, std::string> WebviewWindow::is_visible() const {
  return field<bool>(state(), [](const WindowState& s) { return s.visible; });
}
base::Result<bool, std::string> WebviewWindow::is_focused() const {
  return field<bool>(state(), [](const WindowState& s) { return s.focused; });
}
base::Result<Size, std::string> WebviewWindow::inner_size() const {
  return field<Size>(state(), [](const WindowState& s) { return s.inner_size; });
}
base::Result<Size, std::string> WebviewWindow::outer_size() const {
  return field<Size>(state(), [](const WindowState& s) { return s.outer_size; });
}
base::Result<Position, std::string> WebviewWindow::inner_position() const {
  return field<Position>(state(), [](const WindowState& s) { return s.inner_position; });
}
base::Result<Position, std::string> WebviewWindow::outer_position() const {
  return field<Position>(state(), [](const WindowState& s) { return s.outer_position; });
}
base::Result<std::string, std::string> WebviewWindow::title() const {
  return field<std::string>(state(), [](const WindowState& s) { return s.title; });
}
base::Result<double, std::string> WebviewWindow::scale_factor() const {
  return field<double>(state(), [](const WindowState& s) { return s.scale_factor; });
}
// An unknown window or monitor comes back as an empty optional, with no error text.
std::optional<Monitor> WebviewWindow::current_monitor() const {
  return core_->monitor_of(label_);
}

// The window label is separate from the web view's label, though webview() passes the same label
// for both.
std::optional<WebviewWindow> Webview::window() const {
  TRELLIS_ASSERT_MAIN(*core_);
  if (!core_->has_window(window_label_)) return std::nullopt;
  return core_->window_handle(window_label_);
}

Status Webview::eval(std::string_view script) const { return core_->eval(label_, script); }

// Tray

base::Result<TrayIcon, std::string> TrayBuilder::build(App& app) {
  // spec_ and both handlers are moved out, so this TrayBuilder holds nothing after the call.
  return detail::Access::core(app)->add_tray(std::move(spec_), std::move(menu_handler_),
                                             std::move(icon_handler_));
}

// Paths

namespace {

// With identifier "com.example.app", roaming app data gives that OS folder joined with
// "com.example.app". "", ".", "..", "a/b" and "a\b" are rejected.
PathResult app_folder(const std::shared_ptr<Core>& core, KnownFolder folder) {
  const std::string& id = core->config().identifier;
  // The identifier names one folder: it must not climb out of the OS folder or name another.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return base::unexpected("the application identifier `" + id + "` is not a folder name");
  }
  auto base = core->known_folder(folder);
  // A known-folder error passes through unchanged.
  if (!base) return base;
  return *base / id;
}

}  // namespace

PathResult PathResolver::app_data_dir() const {
  return app_folder(core_, KnownFolder::roaming_app_data);
}

PathResult PathResolver::app_local_data_dir() const {
  return app_folder(core_, KnownFolder::local_app_data);
}

// The OS folder itself: no identifier is appended, so the identifier check does not apply.
PathResult PathResolver::download_dir() const {
  return core_->known_folder(KnownFolder::downloads);
}

}  // namespace trellis
