#include "context/application_context.h"

#include "context/capability.h"
#include "platform/icon.h"

namespace context {
namespace {

class TableSource final : public trellis::AssetSource {
 public:
  explicit TableSource(std::shared_ptr<const AssetTable> table) : table_(std::move(table)) {}

  std::optional<std::string> get(std::string_view key) const override {
    return table_->asset_get(key);
  }

  std::vector<std::string> csp_hashes(std::string_view key) const override {
    std::vector<std::string> out;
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
  out.emplace(build_application_context(std::move(assets), *icons));
}

std::shared_ptr<const trellis::AssetSource> asset_source(std::shared_ptr<const AssetTable> table) {
  return std::make_shared<TableSource>(std::move(table));
}

trellis::Config to_framework_config(const ApplicationContext& c) {
  trellis::Config config;
  config.identifier = c.identity.identifier;
  config.product_name = c.identity.product_name;
  config.version = c.identity.version;

  const MainWindowSettings& m = c.main_window;
  trellis::WindowConfig w;
  w.label = m.label;
  w.url = m.page;
  w.title = m.title;
  w.size = {m.size.width, m.size.height};
  w.min_size = trellis::Size{m.min_size.width, m.min_size.height};
  w.visible = m.visible;
  w.focus = m.focus;
  w.decorations = m.decorations;
  w.shadow = m.shadow;
  w.resizable = m.resizable;
  w.maximizable = m.maximizable;
  w.minimizable = m.minimizable;
  w.closable = m.closable;
  w.maximized = m.maximized;
  w.fullscreen = m.fullscreen;
  w.background = trellis::Rgba{m.background.r, m.background.g, m.background.b, m.background.a};
  w.file_drop = m.drag_drop_handling;
  w.zoom_hotkeys = m.zoom_hotkeys;
  config.windows.push_back(std::move(w));

  config.csp = c.content_security_policy;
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
