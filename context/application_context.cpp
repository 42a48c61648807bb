/*
 * Builds the application's context from the compiled deployment settings, the icon resources and
 * an asset table, and turns that context into the framework's Config. build_application_context
 * fills each part in turn, and some parts depend on earlier ones: the window and package details
 * are made from the identity, and the grant is resolved from the permission catalogue.
 * context_thread_main creates the icon resources itself and stores the result in a caller-owned
 * optional. to_framework_config then maps each part onto trellis types, serving the shared asset
 * table through a TableSource.
 */
#include "context/application_context.h"

#include "context/capability.h"
#include "platform/icon.h"

namespace context {
namespace {

// Adapts the shared AssetTable to the framework's AssetSource; holding a shared_ptr keeps the
// table alive as long as any config that uses it.
class TableSource final : public trellis::AssetSource {
 public:
  explicit TableSource(std::shared_ptr<const AssetTable> table) : table_(std::move(table)) {}

  std::optional<std::string> get(std::string_view key) const override {
    return table_->asset_get(key);
  }

  std::vector<std::string> csp_hashes(std::string_view key) const override {
    std::vector<std::string> out;
    // The table yields ScriptHash values, and only their text is passed to the framework.
    for (const ScriptHash& hash : table_->asset_csp_hashes(key)) out.push_back(hash.text);
    return out;
  }

 private:
  std::shared_ptr<const AssetTable> table_;
};

}  // namespace

ApplicationContext build_application_context(AssetTable assets, platform::IconResources& icons) {
  ApplicationContext c;
  const DeploymentSettings& deployment = compiled_deployment();
  // Order matters here: identity must be set before the main window and package details, which
  // read it, and permissions before the grant, which is resolved from them.
  c.identity = make_identity();
  c.main_window = make_main_window_settings(c.identity);
  c.content_security_policy = make_content_security_policy(deployment);
  c.build = make_build_locations();
  c.bundle_icons = make_bundle_icons();
  c.plugin_settings = make_plugin_settings(deployment);
  c.default_window_icon = load_default_window_icon(icons);
  c.package = make_package_details(c.identity);
  c.permissions = build_permission_catalogue();
  c.grant = resolve_main_window_grant(c.permissions);
  c.assets = std::make_shared<const AssetTable>(std::move(assets));
  return c;
}

void context_thread_main(AssetTable assets, std::optional<ApplicationContext>& out) {
  auto icons = platform::make_icon_resources();
  // The icon resources live only for this call, so build_application_context must take from them
  // whatever it keeps, such as the default window icon.
  out.emplace(build_application_context(std::move(assets), *icons));
}

std::shared_ptr<const trellis::AssetSource> asset_source(std::shared_ptr<const AssetTable> table) {
  return std::make_shared<TableSource>(std::move(table));
}

namespace {

trellis::Size size_of(const Size& s) {
  return {s.width, s.height};
}

}  // namespace

trellis::WindowConfig to_window_config(const MainWindowSettings& m) {
  trellis::WindowConfig w;
  w.label = m.label;
  w.url = m.page;
  w.create = m.create_at_start;
  w.title = m.title;
  w.size = size_of(m.size);
  w.min_size = size_of(m.min_size);
  // Maximum size and position are copied only when present; otherwise the framework's defaults for
  // those fields stand.
  if (m.max_size) w.max_size = size_of(*m.max_size);
  if (m.position) w.position = trellis::Position{m.position->x, m.position->y};
  w.center = m.center;
  w.visible = m.visible;
  w.focus = m.focus;
  w.focusable = m.focusable;
  w.decorations = m.decorations;
  w.shadow = m.shadow;
  w.transparent = m.transparent;
  w.resizable = m.resizable;
  w.maximizable = m.maximizable;
  w.minimizable = m.minimizable;
  w.closable = m.closable;
  w.maximized = m.maximized;
  w.fullscreen = m.fullscreen;
  w.always_on_top = m.always_on_top;
  w.always_on_bottom = m.always_on_bottom;
  w.visible_on_all_workspaces = m.visible_on_all_workspaces;
  w.skip_taskbar = m.skip_taskbar;
  w.content_protected = m.content_protected;
  w.background = trellis::Rgba{m.background.r, m.background.g, m.background.b, m.background.a};
  w.file_drop = m.drag_drop_handling;
  w.zoom_hotkeys = m.zoom_hotkeys;
  w.browser_extensions = m.browser_extensions;
  w.incognito = m.incognito;
  w.use_https_scheme = m.use_https_scheme;
  w.scripts_enabled = m.scripts_enabled;
  w.user_agent = m.user_agent;
  w.proxy_url = m.proxy_url;
  w.browser_args = m.browser_args;
  if (m.data_directory) w.data_directory = *m.data_directory;
  // Only Theme::dark maps to dark; any other value set maps to light, and an unset theme leaves
  // the framework default.
  if (m.theme) w.theme = *m.theme == Theme::dark ? trellis::Theme::dark : trellis::Theme::light;
  return w;
}

trellis::Config to_framework_config(const ApplicationContext& c, BuildKind kind) {
  trellis::Config config;
  config.identifier = c.identity.identifier;
  config.product_name = c.identity.product_name;
  config.version = c.identity.version;
  const PackageDetails& p = c.package;
  // The version is joined from its three numbers, e.g. major 1, minor 16, patch 1 gives "1.16.1".
  config.package = {
      p.name,
      std::to_string(p.major) + "." + std::to_string(p.minor) + "." + std::to_string(p.patch),
      p.description, p.package_name, p.authors};
  config.windows.push_back(to_window_config(c.main_window));
  // Only a development build lets the development server's origin in.
  if (kind == BuildKind::development) config.dev_url = c.build.dev_url;

  config.csp = c.content_security_policy;
  // The same shared table is wrapped, not copied, so the context and the config serve identical
  // assets.
  config.assets = asset_source(c.assets);
  for (const auto& [name, value] : c.plugin_settings) config.plugin_settings.emplace(name, value);
  if (c.default_window_icon) {
    config.default_window_icon =
        trellis::Icon{c.default_window_icon->rgba, c.default_window_icon->width,
                      c.default_window_icon->height};
  }
  config.grant = c.grant;
  config.app_manifest_exists = c.app_manifest_exists;
  return config;
}

}  // namespace context
