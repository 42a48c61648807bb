// What an application is built from: identity, windows, page security, assets, plugin settings
// and the capability. Filled once before the build and read-only afterwards (any thread).
#pragma once

#include "trellis/grant.h"
#include "trellis/types.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis {

// The application's own files, served to its own origin. Read-only; called from any thread.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The file's bytes for an exact key ("/index.html"), or nothing. A string, so that a source
  // that unpacks files into one hands it over as it is, without another copy.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Content-security-policy sources ("'sha256-...'") to allow for the page with this key.
  virtual std::vector<std::string> csp_hashes(std::string_view key) const = 0;
};

enum class Theme { light, dark };

struct WindowConfig {
  std::string label = "main";
  // A page of the own origin ("index.html") or an absolute URL ("https://example.org/").
  std::string url = "index.html";
  // Created when the loop is ready; a window that is not is left out of the application.
  bool create = true;
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<Position> position;
  bool center = false;  // placed in the middle of the screen (a position, when given, wins)
  bool visible = true;
  bool focus = true;  // take the focus when shown
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;  // the window's background lets the desktop show through
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;  // kept out of screen captures
  std::optional<Rgba> background;
  bool file_drop = true;     // the framework's own handling of dropped files
  bool zoom_hotkeys = false; // zoom by keyboard shortcuts
  bool browser_extensions = false;
  bool incognito = false;         // a private profile that keeps nothing after the window
  bool use_https_scheme = false;  // the own origin's scheme as https rather than http
  bool scripts_enabled = true;    // the page's own scripts run
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> browser_args;  // extra arguments for the browser engine
  // Where the web view keeps its profile instead of the application's default folder.
  std::optional<std::filesystem::path> data_directory;
  std::optional<Theme> theme;  // unset: follows the system
};

// The package the application was built as.
struct PackageInfo {
  std::string name;
  std::string version;  // "1.16.1"
  std::string description;
  std::string package_name;
  std::string authors;
  friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

struct Config {
  std::string identifier;
  std::string product_name;
  std::string version;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  // A development build's server ("http://127.0.0.1:1420/"): the windows load the own origin's
  // pages from it, and its origin counts as the application's own beside the own origin. Unset
  // in any other build, where that origin is a stranger like every other.
  std::optional<std::string> dev_url;
  std::string csp;
  std::shared_ptr<const AssetSource> assets;
  std::map<std::string, boost::json::value, std::less<>> plugin_settings;
  std::optional<Icon> default_window_icon;
  ResolvedGrant grant;
  // Whether the capability covers the application's own commands; when false they pass from the
  // own origin without a grant.
  bool app_manifest_exists = false;
  // How the program was packaged, when known ("deb", "nsis"...); reported to the page.
  std::optional<std::string> bundle_type;
};

}  // namespace trellis
