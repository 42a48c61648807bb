/*
 * Builds the permission catalogue from fixed manifest data and expands permission names into
 * command keys. Each manifest gets an allow- and a deny- permission for every command, plus a
 * default set, and opener also gets a scope-only permission. expand_permissions walks names
 * depth-first with an explicit stack, following sets into their members across manifests until it
 * reaches permissions. It collects the commands those permissions allow or deny as
 * "plugin:<module>|<command>" keys, sorted and without duplicates. Any name it cannot resolve ends
 * the program through fail_fast.
 */
#include "context/permissions.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/result.h"

namespace context {
namespace {

// Source data for one manifest: its key, the commands that each get an allow- and a deny-
// permission, and the members of its default set.
struct ManifestData {
  const char* key;
  std::vector<const char*> commands;         // catalogue order
  std::vector<const char*> default_members;  // in order
};

// The framework's own name shapes the version command of its app module.
constexpr const char* kFrameworkVersionCommand = "trellis_version";

// The "core" manifest has no commands; its default set names only the default sets of the core
// modules, each by its full manifest key. Every other default set lists bare identifiers that are
// resolved inside its own manifest, such as "allow-version" in "core:app".
std::vector<ManifestData> manifest_data() {
  return {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", kFrameworkVersionCommand, "version"},
       {"allow-version", "allow-name", "allow-trellis-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
        "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
        "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
        "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
        "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
        "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
        "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
        "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
        "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
        "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
        "allow-scene-identifier", "allow-internal-toggle-maximize"}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
        "allow-register-action-types", "allow-register-listener", "allow-remove-listener",
        "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
        "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
        "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
  };
}

// Turns a command name into an identifier suffix: "set_always_on_top" becomes "set-always-on-top".
std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace

std::string module_of_manifest(const std::string& manifest_key) {
  constexpr std::string_view kCore = "core:";
  // Strips a leading "core:", so "core:window" gives "window". Any other key, including "core"
  // itself, is returned unchanged.
  if (manifest_key.compare(0, kCore.size(), kCore) == 0) return manifest_key.substr(kCore.size());
  return manifest_key;
}

std::string command_key(const std::string& module, const std::string& command) {
  // Module "window" with command "close" gives "plugin:window|close".
  return "plugin:" + module + "|" + command;
}

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const ManifestData& data : manifest_data()) {
    PermissionManifest manifest;
    // Every manifest gets a default set, possibly empty. named_sets stays empty here, so in this
    // catalogue only "default" names a set.
    manifest.default_set = PermissionSet{"default", "", {}};
    for (const char* member : data.default_members) manifest.default_set->members.emplace_back(member);
    // Identifiers are hyphenated but the commands keep their underscores. For example, "exit" in
    // "core:app" yields "allow-exit", which grants "exit", and "deny-exit", which refuses it.
    for (const char* command : data.commands) {
      const std::string suffix = hyphenated(command);
      manifest.permissions.emplace("allow-" + suffix,
                                   CommandPermission{"allow-" + suffix, {command}, {}, std::nullopt});
      manifest.permissions.emplace("deny-" + suffix,
                                   CommandPermission{"deny-" + suffix, {}, {command}, std::nullopt});
    }
    // allow-default-urls names no commands and carries only URL scopes, so expanding it adds
    // nothing to either result list.
    if (std::string_view(data.key) == "opener") {
      std::vector<boost::json::value> urls;
      for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        urls.push_back(boost::json::object{{"url", pattern}});
      }
      manifest.permissions.emplace("allow-default-urls",
                                   CommandPermission{"allow-default-urls", {}, {}, std::move(urls)});
    }
    catalogue.emplace(data.key, std::move(manifest));
  }
  return catalogue;
}

Expansion expand_permissions(const PermissionCatalogue& catalogue,
                             const std::vector<std::string>& names) {
  // Sets keep the results sorted and collapse a command reached through several paths into a
  // single key.
  std::set<std::string> granted, refused;
  // Each pending item is (manifest key, bare identifier).
  std::vector<std::pair<std::string, std::string>> pending;
  auto push_full_name = [&](const std::string& full) {
    // The identifier follows the last colon: "core:window:default" -> ("core:window", "default").
    const auto colon = full.rfind(':');
    // A name must include a manifest key, so a bare "default" fails.
    if (colon == std::string::npos) base::fail_fast("permission name without a manifest key");
    pending.emplace_back(full.substr(0, colon), full.substr(colon + 1));
  };
  // Names are pushed in reverse onto a stack popped from the back, so they expand in their listed
  // order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) push_full_name(*it);

  while (!pending.empty()) {
    // Copied rather than bound by reference, because pop_back on the next line would leave a
    // reference dangling.
    auto [key, id] = pending.back();
    pending.pop_back();
    auto manifest = catalogue.find(key);
    // A name whose manifest part matches no catalogue key ends the program here.
    if (manifest == catalogue.end()) base::fail_fast("unknown permission manifest");
    const PermissionManifest& m = manifest->second;
    const PermissionSet* set = nullptr;
    // "default" resolves to the default set when the manifest has one. Otherwise the identifier is
    // tried as a named set and then as a permission.
    if (id == "default" && m.default_set) {
      set = &*m.default_set;
    } else if (auto named = m.named_sets.find(id); named != m.named_sets.end()) {
      set = &named->second;
    }
    if (set) {
      // Members are pushed in reverse so they expand in their listed order.
      for (auto member = set->members.rbegin(); member != set->members.rend(); ++member) {
        // A member counts as a full name only when the part before its last colon is a catalogue
        // key, as with "core:path:default" inside "core". Otherwise it is an identifier in the
        // current manifest, as with "allow-emit" inside "core:event".
        if (member->find(':') != std::string::npos && catalogue.count(member->substr(0, member->rfind(':')))) {
          push_full_name(*member);
        } else {
          pending.emplace_back(key, *member);
        }
      }
      // A set adds commands only through its members, never directly.
      continue;
    }
    auto permission = m.permissions.find(id);
    // Ends the program on an identifier that is neither a set nor a permission, such as a misspelt
    // default-set member.
    if (permission == m.permissions.end()) base::fail_fast("unknown permission identifier");
    const std::string module = module_of_manifest(key);
    // Tracing "core:event:allow-emit": the manifest is "core:event", the module "event", and
    // "plugin:event|emit" goes into granted.
    for (const auto& c : permission->second.allowed_commands) granted.insert(command_key(module, c));
    for (const auto& c : permission->second.denied_commands) refused.insert(command_key(module, c));
  }
  // Both lists come out in byte order of their keys, since they are copied from the sets.
  return {{granted.begin(), granted.end()}, {refused.begin(), refused.end()}};
}

}  // namespace context
