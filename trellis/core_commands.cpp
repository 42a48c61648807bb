// The core modules' commands that pages reach after the gate: application facts, events, path
// helpers, window and web-view queries and the few window changes a frameless page needs.
#include "trellis/core.h"

#include <boost/json/parse.hpp>

#include <filesystem>

namespace trellis::detail {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The JSON shapes pages read: {"width","height"} for sizes and {"x","y"} for positions.
json::object size_json(Size s) { return {{"width", s.width}, {"height", s.height}}; }
json::object position_json(Position p) { return {{"x", p.x}, {"y", p.y}}; }

// A missing monitor becomes JSON null, so callers answer null rather than an error; the scale
// factor goes under the camel-case key scaleFactor.
json::value monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return json::object{{"name", m->name},
                      {"size", size_json(m->size)},
                      {"position", position_json(m->position)},
                      {"scaleFactor", m->scale_factor}};
}

// An optional key: absent or null gives nothing.
base::Result<std::optional<std::string>, std::string> optional_string(const InvokeRecord& r,
                                                                     std::string_view key) {
  const json::value* body = r.json_body();
  const json::object* args = body ? body->if_object() : nullptr;
  const json::value* v = args ? args->if_contains(key) : nullptr;
  if (!v || v->is_null()) return std::optional<std::string>();
  // A value that is present and not null must pass arg_string, so a number under the key is an
  // error, not nothing.
  auto s = arg_string(r, key);
  if (!s) return base::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Fails unless the key holds an array whose elements are all strings; a non-string element clears
// a and reports the same error as a non-array. An empty array gives an empty list.
base::Result<std::vector<std::string>, std::string> string_list(const InvokeRecord& r,
                                                               std::string_view key) {
  auto v = arg_value(r, key);
  if (!v) return base::unexpected(v.error());
  const json::array* a = (*v)->if_array();
  std::vector<std::string> out;
  if (a) {
    for (const auto& e : *a) {
      if (!e.is_string()) {
        a = nullptr;
        break;
      }
      out.emplace_back(e.get_string());
    }
  }
  if (!a) return base::unexpected(arg_error(r.command, key, "expected an array of strings"));
  return out;
}

// Any JSON number, integer or floating, is converted to double.
base::Result<double, std::string> number(const InvokeRecord& r, std::string_view key) {
  auto v = arg_value(r, key);
  if (!v) return base::unexpected(v.error());
  if (!(*v)->is_number()) return base::unexpected(arg_error(r.command, key, "expected a number"));
  return (*v)->to_number<double>();
}

// A missing body, a body that is not an object, or a missing payload key each give null, so the
// event is still sent.
json::value payload_of(const InvokeRecord& r) {
  const json::object* args = r.json_body() ? r.json_body()->if_object() : nullptr;
  const json::value* p = args ? args->if_contains("payload") : nullptr;
  return p ? *p : json::value(nullptr);
}

// Node's reading of a dirname: "a" -> ".", "/" -> "/", "a/b/" -> "a".
std::string dirname_of(std::string_view text) {
  std::string s(text);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // After trailing slashes are trimmed, "a/b/" becomes "a/b" with parent "a"; a name with no
  // parent part, such as "a" or "", gives ".".
  fs::path parent = fs::path(s).parent_path();
  if (parent.empty()) return s.size() == 1 && s[0] == '/' ? "/" : ".";
  return parent.string();
}

}  // namespace

// Each module function reads the part after '|' through plugin_command and rejects names it does
// not know with unsupported_error.
void Core::core_command(std::string_view module, InvokeRecord& record) {
  if (module == "app") return app_command(record);
  if (module == "event") return event_command(record);
  if (module == "path") return path_command(record);
  if (module == "window") return window_command_call(record);
  if (module == "webview") return webview_command(record);
  // menu, image, tray, resources: native objects that pages cannot hold here.
  record.resolver.reject(unsupported_error(record.command));
}

// Facts come from config_ and the version constant, answered as JSON strings, with bundle_type
// null when unset.
void Core::app_command(InvokeRecord& r) {
  std::string_view c = r.plugin_command();
  if (c == "name") return r.resolver.resolve(json::string(config_.package.name));
  if (c == "version") return r.resolver.resolve(json::string(config_.package.version));
  if (c == "identifier") return r.resolver.resolve(json::string(config_.identifier));
  if (c == "trellis_version") return r.resolver.resolve(json::string(kTrellisVersion));
  if (c == "bundle_type") {
    return r.resolver.resolve(config_.bundle_type ? json::value(json::string(*config_.bundle_type))
                                                  : json::value(nullptr));
  }
  if (c == "supports_multiple_windows") return r.resolver.resolve(true);
  // App listeners are keyed by web view, event and channel id; removal needs all three to match,
  // and removing nothing is an error, unlike event unlisten.
  if (c == "register_listener" || c == "remove_listener") {
    auto event = arg_string(r, "event");
    if (!event) return r.resolver.reject(event.error());
    const std::string& webview = r.webview.label();
    if (c == "register_listener") {
      auto channel = arg_channel(r, "handler");
      if (!channel) return r.resolver.reject(channel.error());
      // The application events a page can listen to (the back button) come from mobile systems
      // only: here a listener is kept for its page's life and never called.
      app_listeners_.push_back({webview, *event, channel->id()});
      return r.resolver.resolve();
    }
    // Removal names the channel by its numeric channelId, not by a channel argument.
    auto id = arg_u64(r, "channelId");
    if (!id) return r.resolver.reject(id.error());
    auto removed = std::erase_if(app_listeners_, [&](const AppListener& l) {
      return l.webview == webview && l.event == *event && l.channel == *id;
    });
    if (!removed) {
      return r.resolver.reject("no listener of `" + *event + "` on the channel " +
                               std::to_string(*id));
    }
    return r.resolver.resolve();
  }
  r.resolver.reject(unsupported_error(r.command));
}

void Core::event_command(InvokeRecord& r) {
  std::string_view c = r.plugin_command();
  const std::string& webview = r.webview.label();
  // Both first remove any entry with the same web view, event and handler id, so listening twice
  // leaves one listener and unlisten succeeds even when nothing matched. listen answers with the
  // handler id, unlisten with null; the event name is checked only after the handler id parses.
  if (c == "listen" || c == "unlisten") {
    auto event = arg_string(r, "event");
    if (!event) return r.resolver.reject(event.error());
    auto handler = arg_u64(r, c == "listen" ? "handler" : "eventId");
    if (!handler) return r.resolver.reject(handler.error());
    if (!valid_event_name(*event)) return r.resolver.reject("invalid event name `" + *event + "`");
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.webview == webview && l.event == *event && l.handler == *handler;
    });
    if (c == "listen") listeners_.push_back({webview, *event, *handler});
    return r.resolver.resolve(c == "listen" ? json::value(*handler) : json::value(nullptr));
  }
  // emit reaches every web view; emit_to takes its target either as a string label or as an object
  // holding one, such as "main" or {"label":"main"}, and rejects an empty or non-string label.
  if (c == "emit" || c == "emit_to") {
    std::string target;
    if (c == "emit_to") {
      auto v = arg_value(r, "target");
      if (!v) return r.resolver.reject(v.error());
      const json::value* label = (*v)->is_object() ? (*v)->get_object().if_contains("label") : *v;
      if (!label || !label->is_string() || label->get_string().empty()) {
        return r.resolver.reject(arg_error(r.command, "target", "expected a label"));
      }
      target = std::string(label->get_string());
    }
    auto event = arg_string(r, "event");
    if (!event) return r.resolver.reject(event.error());
    // The event name is validated inside emit, so a bad name is rejected with emit's message.
    auto sent = emit(target, *event, payload_of(r));
    if (!sent) return r.resolver.reject(sent.error());
    return r.resolver.resolve();
  }
  r.resolver.reject(unsupported_error(r.command));
}

void Core::path_command(InvokeRecord& r) {
  std::string_view c = r.plugin_command();
  auto text = [&](fs::path p) { return json::value(json::string(p.string())); };
  // Only appData, appLocalData and download are known. An empty or null path gives the directory
  // itself; a relative path is appended and normalised lexically, so "logs/../x.txt" under D gives
  // D/x.txt, and an absolute path is refused.
  if (c == "resolve_directory") {
    auto dir = arg_string(r, "directory");
    if (!dir) return r.resolver.reject(dir.error());
    auto sub = optional_string(r, "path");
    if (!sub) return r.resolver.reject(sub.error());
    App self = app();
    PathResolver paths = self.path();
    std::optional<PathResult> base;
    if (*dir == "appData") base.emplace(paths.app_data_dir());
    if (*dir == "appLocalData") base.emplace(paths.app_local_data_dir());
    if (*dir == "download") base.emplace(paths.download_dir());
    if (!base) return r.resolver.reject("unknown directory `" + *dir + "`");
    if (!*base) return r.resolver.reject(base->error());
    fs::path out = base->value();
    if (*sub && !(*sub)->empty()) {
      fs::path rel(**sub);
      if (rel.is_absolute()) return r.resolver.reject("the path must be relative to the directory");
      out /= rel;
    }
    return r.resolver.resolve(text(out.lexically_normal()));
  }
  // Each part is appended with /=, so an absolute part replaces everything before it: ["a", "/b",
  // "c"] gives "/b/c". resolve then prefixes the working folder when the result is still relative;
  // both normalise and answer "." for an empty result.
  if (c == "resolve" || c == "join") {
    auto parts = string_list(r, "paths");
    if (!parts) return r.resolver.reject(parts.error());
    fs::path out;
    for (const auto& p : *parts) out /= p;
    if (c == "resolve" && !out.is_absolute()) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return r.resolver.reject("the working folder is not known");
      out = cwd / out;
    }
    out = out.lexically_normal();
    return r.resolver.resolve(text(out.empty() ? fs::path(".") : out));
  }
  // The remaining commands all need a path string.
  auto path = arg_string(r, "path");
  if (!path) return r.resolver.reject(path.error());
  fs::path p(*path);
  if (c == "normalize") {
    fs::path n = p.lexically_normal();
    return r.resolver.resolve(text(n.empty() ? fs::path(".") : n));
  }
  if (c == "dirname") return r.resolver.resolve(json::string(dirname_of(*path)));
  // The leading dot is dropped: "a/b.tar.gz" gives "gz", while "a/.bashrc" gives "" because
  // std::filesystem treats a name that only starts with a dot as having no extension.
  if (c == "extname") {
    std::string ext = p.filename().extension().string();
    return r.resolver.resolve(json::string(ext.empty() ? ext : ext.substr(1)));
  }
  // Trailing slashes are trimmed first, so "a/b/" gives "b". ext is cut only when the name ends
  // with it and is longer than it: ("x.txt", ".txt") gives "x", but (".txt", ".txt") stays ".txt".
  if (c == "basename") {
    auto ext = optional_string(r, "ext");
    if (!ext) return r.resolver.reject(ext.error());
    std::string s = *path;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::string name = fs::path(s).filename().string();
    if (*ext && name.size() > (*ext)->size() &&
        name.compare(name.size() - (*ext)->size(), (*ext)->size(), **ext) == 0) {
      name.resize(name.size() - (*ext)->size());
    }
    return r.resolver.resolve(json::string(name));
  }
  // Follows std::filesystem's rules for the platform it runs on.
  if (c == "is_absolute") return r.resolver.resolve(p.is_absolute());
  r.resolver.reject(unsupported_error(r.command));
}

void Core::window_command_call(InvokeRecord& r) {
  std::string_view c = r.plugin_command();
  // The commands before the label lookup need no window: they read the core's window list or the
  // host's monitors and cursor.
  if (c == "get_all_windows") {
    json::array labels;
    for (const auto& l : window_labels()) labels.emplace_back(json::string(l));
    return r.resolver.resolve(std::move(labels));
  }
  if (c == "primary_monitor") return r.resolver.resolve(monitor_json(host_->primary_monitor()));
  if (c == "available_monitors") {
    json::array all;
    for (const auto& m : host_->monitors()) all.push_back(monitor_json(m));
    return r.resolver.resolve(std::move(all));
  }
  // Same half-open rectangle test as monitor_of, on doubles; a point on no monitor answers null,
  // not the primary monitor.
  if (c == "monitor_from_point") {
    auto x = number(r, "x");
    if (!x) return r.resolver.reject(x.error());
    auto y = number(r, "y");
    if (!y) return r.resolver.reject(y.error());
    for (const auto& m : host_->monitors()) {
      if (*x >= m.position.x && *x < double(m.position.x) + m.size.width && *y >= m.position.y &&
          *y < double(m.position.y) + m.size.height) {
        return r.resolver.resolve(monitor_json(m));
      }
    }
    return r.resolver.resolve(nullptr);
  }
  if (c == "cursor_position") {
    auto p = host_->cursor_position();
    if (!p) return r.resolver.reject("the cursor position is not known");
    return r.resolver.resolve(position_json(*p));
  }

  // The label defaults to the calling web view's window; a label of no live window is refused with
  // "not found" by window_command or window_state.
  auto chosen = optional_string(r, "label");
  if (!chosen) return r.resolver.reject(chosen.error());
  const std::string label = chosen->value_or(r.webview.window_label());
  if (c == "current_monitor") {
    if (!has_window(label)) return r.resolver.reject("window `" + label + "` not found");
    return r.resolver.resolve(monitor_json(monitor_of(label)));
  }

  // Each simple change is one WindowCommand with only its kind set, and the host's error becomes
  // the rejection.
  auto change = [&](WindowCommandKind kind) {
    auto done = window_command(label, WindowCommand{.kind = kind});
    if (!done) return r.resolver.reject(done.error());
    r.resolver.resolve();
  };
  if (c == "close") return change(WindowCommandKind::close);
  if (c == "minimize") return change(WindowCommandKind::minimize);
  if (c == "toggle_maximize") return change(WindowCommandKind::toggle_maximize);
  if (c == "start_dragging") return change(WindowCommandKind::start_dragging);
  if (c == "internal_toggle_maximize") {
    // The drag area's double click: only a window that may change its size.
    auto state = window_state(label);
    if (!state) return r.resolver.reject(state.error());
    // A fixed-size or non-maximizable window still answers success and nothing changes.
    if (state->resizable && state->maximizable) return change(WindowCommandKind::toggle_maximize);
    return r.resolver.resolve();
  }

  using Query = json::value (*)(const WindowState&);
  // Read-only queries as captureless lambdas converted to function pointers; one window_state call
  // serves whichever entry matches c, and theme answers null when unset.
  static const std::pair<std::string_view, Query> kQueries[] = {
      {"scale_factor", [](const WindowState& s) { return json::value(s.scale_factor); }},
      {"inner_position", [](const WindowState& s) { return json::value(position_json(s.inner_position)); }},
      {"outer_position", [](const WindowState& s) { return json::value(position_json(s.outer_position)); }},
      {"inner_size", [](const WindowState& s) { return json::value(size_json(s.inner_size)); }},
      {"outer_size", [](const WindowState& s) { return json::value(size_json(s.outer_size)); }},
      {"is_fullscreen", [](const WindowState& s) { return json::value(s.fullscreen); }},
      {"is_minimized", [](const WindowState& s) { return json::value(s.minimized); }},
      {"is_maximized", [](const WindowState& s) { return json::value(s.maximized); }},
      {"is_focused", [](const WindowState& s) { return json::value(s.focused); }},
      {"is_decorated", [](const WindowState& s) { return json::value(s.decorated); }},
      {"is_resizable", [](const WindowState& s) { return json::value(s.resizable); }},
      {"is_maximizable", [](const WindowState& s) { return json::value(s.maximizable); }},
      {"is_minimizable", [](const WindowState& s) { return json::value(s.minimizable); }},
      {"is_closable", [](const WindowState& s) { return json::value(s.closable); }},
      {"is_visible", [](const WindowState& s) { return json::value(s.visible); }},
      {"is_enabled", [](const WindowState& s) { return json::value(s.enabled); }},
      {"is_always_on_top", [](const WindowState& s) { return json::value(s.always_on_top); }},
      {"title", [](const WindowState& s) { return json::value(json::string(s.title)); }},
      {"theme", [](const WindowState& s) {
         return s.theme ? json::value(json::string(*s.theme)) : json::value(nullptr);
       }},
  };
  // Linear search; a command not in the table falls through to the unsupported error.
  for (const auto& [name, query] : kQueries) {
    if (name != c) continue;
    auto state = window_state(label);
    if (!state) return r.resolver.reject(state.error());
    return r.resolver.resolve(query(*state));
  }
  // Mobile-only facts (activity_name, scene_identifier) and every other window change.
  r.resolver.reject(unsupported_error(r.command));
}

void Core::webview_command(InvokeRecord& r) {
  std::string_view c = r.plugin_command();
  // Each window holds one web view with the same label, so both label fields carry the window's
  // label.
  if (c == "get_all_webviews") {
    json::array all;
    for (const auto& l : window_labels()) {
      all.push_back(json::object{{"label", l}, {"windowLabel", l}});
    }
    return r.resolver.resolve(std::move(all));
  }
  auto chosen = optional_string(r, "label");
  if (!chosen) return r.resolver.reject(chosen.error());
  const std::string label = chosen->value_or(r.webview.label());
  if (c == "webview_position" || c == "webview_size") {
    // The web view fills its window.
    auto state = window_state(label);
    if (!state) return r.resolver.reject(state.error());
    if (c == "webview_size") return r.resolver.resolve(size_json(state->inner_size));
    // The position is relative to the window, so it is always (0, 0).
    return r.resolver.resolve(position_json({0, 0}));
  }
  // Checked against the window map because web view and window labels are the same.
  if (c == "internal_toggle_devtools") {
    if (!has_window(label)) return r.resolver.reject("web view `" + label + "` not found");
    auto done = host_->toggle_devtools(label);
    if (!done) return r.resolver.reject(done.error());
    return r.resolver.resolve();
  }
  r.resolver.reject(unsupported_error(r.command));
}

// Looks up the message by id among the calling web view's large channel messages in the hub, then
// parses the stored text and answers with the JSON value; an unknown id or text that is not JSON
// is rejected.
void Core::fetch_channel(InvokeRecord& r) {
  auto id = arg_u64(r, "message");
  if (!id) return r.resolver.reject(id.error());
  auto text = hub_->take_large(r.webview.label(), *id);
  if (!text) return r.resolver.reject("channel message " + std::to_string(*id) + " not found");
  boost::system::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec) return r.resolver.reject("channel message " + std::to_string(*id) + " is not JSON");
  r.resolver.resolve(std::move(value));
}

}  // namespace trellis::detail
