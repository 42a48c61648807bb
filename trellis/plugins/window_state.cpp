#include "trellis/plugins/window_state.h"

#include "trellis/app.h"
#include "trellis/invoke.h"
#include "trellis/plugins/atomic_file.h"

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

namespace trellis::plugins {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace state_flags;

// The largest window side taken from the file; anything larger is a damaged file.
constexpr std::int64_t kMaxSide = 1 << 16;

// What the plugin last saw of a window. The geometry is its normal one: taken only while the
// window is shown and neither minimised, maximised nor full screen.
struct Snapshot {
  Size size;
  Position position;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = false;
  bool decorated = true;
};

Snapshot snapshot_of(const WindowState& state) {
  Snapshot s;
  s.size = state.inner_size;
  s.position = state.outer_position;
  s.maximized = state.maximized;
  s.fullscreen = state.fullscreen;
  s.visible = state.visible;
  s.decorated = state.decorated;
  return s;
}

bool listed(const std::vector<std::string>& list, std::string_view label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

std::optional<std::int64_t> integer(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

std::optional<bool> flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<Size> saved_size(const json::object& o) {
  auto w = integer(o, "width"), h = integer(o, "height");
  if (!w || !h || *w < 1 || *h < 1 || *w > kMaxSide || *h > kMaxSide) return std::nullopt;
  return Size{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

std::optional<Position> saved_position(const json::object& o) {
  auto x = integer(o, "x"), y = integer(o, "y");
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (!x || !y || *x < lo || *x > hi || *y < lo || *y > hi) return std::nullopt;
  return Position{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
}

// Whether the window's centre lies on a monitor. The framework reports the monitor holding the
// centre, or the primary one when none does; without monitors nothing can be said against it.
bool centre_on_screen(const WebviewWindow& window) {
  auto state = window.state();
  auto monitor = window.current_monitor();
  if (!state || !monitor) return true;
  std::int64_t cx = std::int64_t{state->outer_position.x} + state->outer_size.width / 2;
  std::int64_t cy = std::int64_t{state->outer_position.y} + state->outer_size.height / 2;
  const auto& m = *monitor;
  return cx >= m.position.x && cx < std::int64_t{m.position.x} + m.size.width &&
         cy >= m.position.y && cy < std::int64_t{m.position.y} + m.size.height;
}

json::object read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // A damaged file restores nothing; the next save writes a sound one.
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings) : settings_(std::move(settings)) {
    settings_.flags &= kAll;
  }

  std::string name() const override { return std::string(kWindowStateName); }

  base::Result<void, std::string> initialize(App& app, const json::value*) override {
    if (!plain_file_name(settings_.filename)) {
      return base::unexpected("`" + settings_.filename + "` is not a plain file name");
    }
    auto folder = app.path().app_data_dir();
    if (!folder) {
      // Without a folder nothing is restored or saved; the commands say why.
      path_ = base::unexpected("no application data folder: " + folder.error());
      return {};
    }
    path_ = *folder / settings_.filename;
    file_ = read_file(*path_);
    return {};
  }

  void on_window_created(App&, const WebviewWindow& window) override {
    const std::string& label = window.label();
    if (listed(settings_.denylist, label)) return;
    std::optional<Snapshot> restored;
    if (!listed(settings_.skip_initial_state, label)) restored = restore(window, settings_.flags);
    seed(window, restored);
  }

  void on_run_event(App& app, const RunEvent& event) override {
    if (auto* e = std::get_if<WindowEvent>(&event)) {
      if (e->kind != WindowEventKind::destroyed) {
        if (auto w = app.get_webview_window(e->label)) observe(*w);
      }
    } else if (std::holds_alternative<MainEventsCleared>(event) ||
               std::holds_alternative<ExitRequested>(event)) {
      for (const auto& w : app.webview_windows()) observe(w);
    } else if (std::holds_alternative<Exit>(event)) {
      // Nothing can report a failure at the end; the next start restores what it finds.
      (void)save(app, settings_.flags);
    }
  }

  bool handle_command(App& app, InvokeRecord& r) override {
    std::string_view c = r.plugin_command();
    if (c == "filename") {
      r.resolver.resolve(json::string(settings_.filename));
    } else if (c == "save_window_state") {
      save_command(app, r);
    } else if (c == "restore_state") {
      restore_command(app, r);
    } else {
      return false;
    }
    return true;
  }

 private:
  void save_command(App& app, InvokeRecord& r) {
    auto flags = arg_u64(r, "flags");
    if (!flags) return r.resolver.reject(flags.error());
    auto saved = save(app, static_cast<std::uint32_t>(*flags & kAll));
    if (!saved) return r.resolver.reject("window-state: " + saved.error());
    r.resolver.resolve(nullptr);
  }

  void restore_command(App& app, InvokeRecord& r) {
    auto label = arg_string(r, "label");
    if (!label) return r.resolver.reject(label.error());
    auto flags = arg_u64(r, "flags");
    if (!flags) return r.resolver.reject(flags.error());
    auto window = app.get_webview_window(*label);
    if (!window) return r.resolver.reject("window-state: no window `" + *label + "`");
    if (!path_) return r.resolver.reject("window-state: " + path_.error());
    if (!listed(settings_.denylist, *label)) {
      auto restored = restore(*window, static_cast<std::uint32_t>(*flags & kAll));
      if (restored) seed(*window, restored);
    }
    r.resolver.resolve(nullptr);
  }

  // Applies the saved parts that `flags` select; the parts of the snapshot it restored, or
  // nothing when the file holds no entry for the window.
  std::optional<Snapshot> restore(const WebviewWindow& window, std::uint32_t flags) {
    const json::value* entry = file_.if_contains(window.label());
    if (!entry || !entry->is_object()) return std::nullopt;
    const json::object& o = entry->get_object();
    auto before = window.state();
    if (!before) return std::nullopt;
    Snapshot s = snapshot_of(*before);

    if (auto d = flag(o, "decorated"); d && (flags & kDecorations)) {
      if (*d != before->decorated && window.set_decorations(*d)) s.decorated = *d;
    }
    if (auto size = saved_size(o); size && (flags & kSize)) {
      if (window.set_size(*size)) s.size = *size;
    }
    if (auto pos = saved_position(o); pos && (flags & kPosition)) {
      if (window.set_position(*pos)) {
        // A position on a monitor that is gone would leave the window out of reach.
        if (centre_on_screen(window)) {
          s.position = *pos;
        } else {
          (void)window.set_position(before->outer_position);
        }
      }
    }
    if (auto m = flag(o, "maximized"); m && (flags & kMaximized) && *m != before->maximized) {
      if (*m ? window.maximize() : window.unmaximize()) s.maximized = *m;
    }
    if (auto f = flag(o, "fullscreen"); f && (flags & kFullscreen) && *f != before->fullscreen) {
      if (window.set_fullscreen(*f)) s.fullscreen = *f;
    }
    if (auto v = flag(o, "visible"); v && (flags & kVisible) && *v != before->visible) {
      if (*v ? window.show() : window.hide()) s.visible = *v;
    }
    return s;
  }

  // The first snapshot of a window: what was restored, else what the window is now.
  void seed(const WebviewWindow& window, const std::optional<Snapshot>& restored) {
    if (restored) {
      live_[window.label()] = *restored;
      return;
    }
    if (auto state = window.state()) live_[window.label()] = snapshot_of(*state);
  }

  void observe(const WebviewWindow& window) {
    auto it = live_.find(window.label());
    if (it == live_.end()) return;  // denied, or not created through the framework
    auto state = window.state();
    if (!state) return;
    Snapshot& s = it->second;
    s.visible = state->visible;
    s.decorated = state->decorated;
    // A minimised window reports no useful state; a hidden one keeps its maximised and full
    // screen state but not necessarily a meaningful position.
    if (state->minimized) return;
    s.maximized = state->maximized;
    s.fullscreen = state->fullscreen;
    if (!state->visible || state->maximized || state->fullscreen) return;
    s.size = state->inner_size;
    s.position = state->outer_position;
  }

  base::Result<void, std::string> save(App& app, std::uint32_t flags) {
    if (!path_) return base::unexpected(path_.error());
    for (const auto& w : app.webview_windows()) observe(w);
    for (const auto& [label, s] : live_) {
      json::value& slot = file_[label];
      if (!slot.is_object()) slot = json::object();
      json::object& o = slot.get_object();
      if (flags & kSize) {
        o["width"] = s.size.width;
        o["height"] = s.size.height;
      }
      if (flags & kPosition) {
        o["x"] = s.position.x;
        o["y"] = s.position.y;
      }
      if (flags & kMaximized) o["maximized"] = s.maximized;
      if (flags & kVisible) o["visible"] = s.visible;
      if (flags & kDecorations) o["decorated"] = s.decorated;
      if (flags & kFullscreen) o["fullscreen"] = s.fullscreen;
    }
    return replace_file(*path_, json::serialize(file_));
  }

  WindowStateSettings settings_;
  base::Result<fs::path, std::string> path_ = base::unexpected(std::string("not initialised"));
  json::object file_;
  std::map<std::string, Snapshot, std::less<>> live_;
};

}  // namespace

std::unique_ptr<Plugin> make_window_state(WindowStateSettings settings) {
  return std::make_unique<WindowStatePlugin>(std::move(settings));
}

}  // namespace trellis::plugins
