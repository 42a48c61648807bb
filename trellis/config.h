// What an application is built from: identity, windows, page security, assets, plugin settings
// and the capability. Filled once before the build and read-only afterwards (any thread).
#pragma once

#include "trellis/grant.h"
#include "trellis/types.h"

#include <boost/json/value.hpp>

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

struct WindowConfig {
  std::string label = "main";
  // A page of the own origin ("index.html") or an absolute URL ("http://127.0.0.1:1420/").
  std::string url = "index.html";
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;
  bool visible = true;
  bool focus = true;  // take the focus when shown
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<Rgba> background;
  bool file_drop = true;     // the framework's own handling of dropped files
  bool zoom_hotkeys = false; // zoom by keyboard shortcuts
};

struct Config {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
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
