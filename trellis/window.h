// Handles to the application's windows and their web views, by label. A handle is a cheap copy;
// every operation runs on the main thread (asserted in debug builds) and fails with an error text
// when the window is gone or the host refuses. label() may be read on any thread.
#pragma once

#include "base/result.h"
#include "trellis/types.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trellis {

namespace detail {
class Core;
}

// A snapshot of a window as the host reports it.
struct WindowState {
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  Size inner_size;
  Size outer_size;
  Position inner_position;
  Position outer_position;
  double scale_factor = 1.0;
  std::optional<std::string> theme;  // "light" or "dark" when the host knows it
};

enum class WindowCommandKind {
  show,
  hide,
  set_focus,
  minimize,
  unminimize,
  maximize,
  unmaximize,
  toggle_maximize,
  close,  // destroys the window; the host then reports it destroyed
  start_dragging,
  set_decorations,  // flag
  set_shadow,       // flag
  set_fullscreen,   // flag
  set_size,         // size (inner)
  set_position,     // position (outer)
  set_title,        // text
};

// One change asked of a window; the fields a kind does not name are ignored.
struct WindowCommand {
  WindowCommandKind kind = WindowCommandKind::show;
  bool flag = false;
  Size size{};
  Position position{};
  std::string text{};
};

using Status = base::Result<void, std::string>;

class Webview;

class WebviewWindow {
 public:
  const std::string& label() const { return label_; }
  Webview webview() const;

  Status show() const;
  Status hide() const;
  Status set_focus() const;
  Status minimize() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status toggle_maximize() const;
  Status close() const;
  Status start_dragging() const;
  Status set_decorations(bool on) const;
  Status set_shadow(bool on) const;
  Status set_fullscreen(bool on) const;
  Status set_size(Size inner) const;
  Status set_position(Position outer) const;
  Status set_title(std::string title) const;
  Status apply(const WindowCommand& command) const;

  base::Result<WindowState, std::string> state() const;
  base::Result<bool, std::string> is_decorated() const;
  base::Result<bool, std::string> is_maximized() const;
  base::Result<bool, std::string> is_minimized() const;
  base::Result<bool, std::string> is_fullscreen() const;
  base::Result<bool, std::string> is_visible() const;
  base::Result<bool, std::string> is_focused() const;
  base::Result<Size, std::string> inner_size() const;
  base::Result<Size, std::string> outer_size() const;
  base::Result<Position, std::string> inner_position() const;
  base::Result<Position, std::string> outer_position() const;
  base::Result<std::string, std::string> title() const;
  base::Result<double, std::string> scale_factor() const;
  // The monitor that holds most of the window, when the host knows one.
  std::optional<Monitor> current_monitor() const;

 private:
  friend class detail::Core;
  WebviewWindow(std::shared_ptr<detail::Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

// The web view of a window. Labels are fixed, so a Webview kept in a record that moved to a
// worker thread may still report them; eval() and window() are main-thread calls.
class Webview {
 public:
  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  // The window that holds this web view, while it exists.
  std::optional<WebviewWindow> window() const;
  Status eval(std::string_view script) const;

 private:
  friend class detail::Core;
  friend class WebviewWindow;
  Webview(std::shared_ptr<detail::Core> core, std::string label, std::string window_label)
      : core_(std::move(core)), label_(std::move(label)), window_label_(std::move(window_label)) {}
  std::shared_ptr<detail::Core> core_;
  std::string label_;
  std::string window_label_;
};

}  // namespace trellis
