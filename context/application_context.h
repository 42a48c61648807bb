// The application context: everything compiled into the program, built once at start on a thread
// of its own and read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "context/assets.h"
#include "context/config.h"
#include "context/default_icon.h"
#include "context/permissions.h"
#include "trellis/config.h"
#include "trellis/grant.h"

namespace platform {
class IconResources;
}

namespace context {

using PluginSettings = std::map<std::string, boost::json::value>;

// Fields in the order build_application_context builds them.
struct ApplicationContext {
  Identity identity;
  MainWindowSettings main_window;
  std::string content_security_policy;
  BuildLocations build;
  std::vector<std::string> bundle_icons;
  PluginSettings plugin_settings;
  std::optional<IconImage> default_window_icon;
  PackageDetails package;
  PermissionCatalogue permissions;
  trellis::ResolvedGrant grant;
  // The catalogue holds no manifest for the application's own commands.
  bool app_manifest_exists = false;
  std::shared_ptr<const AssetTable> assets;
};

ApplicationContext build_application_context(AssetTable assets, platform::IconResources& icons);

// The body of the context thread: builds the context from the asset table moved into it and stores
// it in `out`, where the thread that joins this one takes it.
void context_thread_main(AssetTable assets, std::optional<ApplicationContext>& out);

// The framework's description of the window.
trellis::WindowConfig to_window_config(const MainWindowSettings& settings);

// What the framework is built from: every window setting and the package details. A
// development build also names the development server.
trellis::Config to_framework_config(const ApplicationContext& context, BuildKind kind);

// Serves the asset table to the framework.
std::shared_ptr<const trellis::AssetSource> asset_source(std::shared_ptr<const AssetTable> table);

}  // namespace context
