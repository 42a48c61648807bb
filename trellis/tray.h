// The tray icon: an icon with a tooltip and a menu of items. Built on the main thread; it lives
// until the application ends. Its handlers run on the main thread, after the plugins and the
// run-event callback have seen the same event as a run event.
#pragma once

#include "base/result.h"
#include "trellis/events.h"
#include "trellis/types.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trellis {

class App;

namespace detail {
class Core;
}

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

using MenuHandler = std::function<void(App&, const MenuEvent&)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

// What a host shows.
struct TraySpec {
  std::string id;
  std::optional<Icon> icon;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
};

class TrayIcon {
 public:
  const std::string& id() const { return id_; }

 private:
  friend class detail::Core;
  explicit TrayIcon(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

class TrayBuilder {
 public:
  explicit TrayBuilder(std::string id) { spec_.id = std::move(id); }
  TrayBuilder& icon(Icon icon) {
    spec_.icon = std::move(icon);
    return *this;
  }
  TrayBuilder& tooltip(std::string text) {
    spec_.tooltip = std::move(text);
    return *this;
  }
  TrayBuilder& menu(Menu menu) {
    spec_.menu = std::move(menu);
    return *this;
  }
  TrayBuilder& show_menu_on_left_click(bool on) {
    spec_.show_menu_on_left_click = on;
    return *this;
  }
  TrayBuilder& on_menu_event(MenuHandler handler) {
    menu_handler_ = std::move(handler);
    return *this;
  }
  TrayBuilder& on_tray_icon_event(TrayIconHandler handler) {
    icon_handler_ = std::move(handler);
    return *this;
  }

  // Fails for an empty or taken id, an icon whose bytes do not match its size, an empty or
  // repeated item id, or when the host cannot show the tray.
  base::Result<TrayIcon, std::string> build(App& app);

 private:
  TraySpec spec_;
  MenuHandler menu_handler_;
  TrayIconHandler icon_handler_;
};

}  // namespace trellis
