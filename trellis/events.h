// The events the framework reports: run events (to plugins, then to the run-event callback),
// page loads (to the page-load handler) and second launches (to the plugins).
#pragma once

#include "trellis/types.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trellis {

enum class PageLoadKind { started, finished };

// A web view begins to load a page (first load, reload, navigation) or has finished it.
struct PageLoadEvent {
  PageLoadKind kind = PageLoadKind::started;
  std::string url;
};

// The drag kinds are reported for windows with the framework's own handling of dropped files:
// a drag of files enters the window, moves over it, is dropped or leaves.
enum class WindowEventKind {
  close_requested,
  destroyed,
  focused,
  unfocused,
  moved,
  resized,
  drag_enter,
  drag_over,
  drag_drop,
  drag_leave,
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::focused;
  Position position{};  // moved; a drag's place in the window (but drag_leave)
  Size size{};          // resized
  std::vector<std::string> paths{};  // drag_enter, drag_drop: the files dragged
};

enum class WebviewEventKind { destroyed };

struct WebviewEvent {
  std::string label;
  WebviewEventKind kind = WebviewEventKind::destroyed;
};

// A tray menu item was chosen.
struct MenuEvent {
  std::string id;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayClick {
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  Position position;
};
struct TrayDoubleClick {
  MouseButton button = MouseButton::left;
  Position position;
};
struct TrayEnter {
  Position position;
};
struct TrayMove {
  Position position;
};
struct TrayLeave {
  Position position;
};

struct TrayIconEvent {
  std::string tray_id;
  std::variant<TrayClick, TrayDoubleClick, TrayEnter, TrayMove, TrayLeave> kind;
};

// Something asked the application to end. No code: the framework's own end (last window gone),
// which ends with 0.
struct ExitRequested {
  std::optional<int> code;
};
// The event loop has ended; the last event of a run.
struct Exit {};
// The loop is ready: the configured windows exist and the setup hook has run.
struct Ready {};
struct Resumed {};
struct MainEventsCleared {};

using RunEvent = std::variant<ExitRequested, Exit, Ready, WindowEvent, WebviewEvent, Resumed,
                              MainEventsCleared, MenuEvent, TrayIconEvent>;

// A later launch of the program handed over to this one: its arguments (program path first)
// and its working directory.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

}  // namespace trellis
