// The program's compiled configuration: identity, the main window, the content security policy,
// build locations, bundle icons, plugin settings and package details.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace context {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

struct Size {
  uint32_t width, height;
  bool operator==(const Size&) const = default;
};

struct Position {
  int32_t x, y;
  bool operator==(const Position&) const = default;
};

enum class Theme { light, dark };

// The one window. Values the program chose, and the framework defaults the behaviour relies on.
struct MainWindowSettings {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  Size size{1440, 940};
  Size min_size{1000, 700};
  std::optional<Size> max_size;
  bool visible = false;
  bool decorations = false;
  bool drag_drop_handling = false;  // drops reach the page as ordinary web drag-and-drop
  Rgba background{25, 17, 14, 255};
  bool create_at_start = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true;
  bool shadow = true;
  std::optional<Position> position;  // none: the window-state persistence restores one
  bool center = false;
  bool maximized = false, fullscreen = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false,
       skip_taskbar = false, content_protected = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;  // a persistent profile
  bool use_https_scheme = false;
  // Unset: the web view's defaults.
  std::optional<std::string> user_agent, proxy_url, browser_args, data_directory;
  bool scripts_enabled = true;
  std::optional<Theme> theme;  // unset: follows the system
};

struct DeploymentSettings {
  std::string maker_domain;  // the maker's web domain
  std::string server_host;   // the product's server host
  std::string updater_pubkey;  // Base64 of the minisign public-key file
};

// The deployment compiled into this build (CMake cache variables).
const DeploymentSettings& compiled_deployment();

struct BuildLocations {
  std::string dev_url = "http://127.0.0.1:1420/";
  // The page folder packed into the asset table, relative to the native project folder.
  std::string frontend_dist;
};

// Which build this program is: a development build loads its page from the development
// server (BuildLocations::dev_url) instead of the asset table.
enum class BuildKind { release, development };

// The kind and page folder compiled into this build (CMake settings).
BuildKind compiled_build_kind();

struct PackageDetails {
  std::string name;
  uint64_t major = 0, minor = 0, patch = 0;
  std::string description;
  std::string package_name;
  std::string authors;
};

Identity make_identity();
MainWindowSettings make_main_window_settings(const Identity& identity);
// Nine directives joined by "; ".
std::string make_content_security_policy(const DeploymentSettings& deployment);
BuildLocations make_build_locations();
std::vector<std::string> make_bundle_icons();
// Plugin name -> settings ("deep-link" and "updater").
std::map<std::string, boost::json::value> make_plugin_settings(const DeploymentSettings& deployment);
PackageDetails make_package_details(const Identity& identity);

}  // namespace context
