/*
 * Checks that the main window's grant, resolved from the permission catalogue, is exactly a fixed
 * table of plugin commands, and that the command gate lets through just those commands, and only
 * from the app's own origin and the "main" window. expected_keys flattens the table into
 * "plugin:module|command" strings, and the grant test compares them with the grant's keys in map
 * order, entry by entry. The application-context tests build the context from an asset table and
 * icon resources, convert it with to_framework_config, and check that the window settings, package
 * details and development server all reach the framework configuration.
 */
#include "context/capability.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <boost/json.hpp>

#include "context/application_context.h"
#include "trellis/grant.h"

namespace context {
namespace {

// Returns the keys module by module, in the table's order. Each module's commands are listed
// alphabetically, and the modules are ordered so that the joined list is already in byte order,
// which the grant test compares against directly. The 15 modules hold 123 commands in all.
std::vector<std::string> expected_keys() {
  // Byte order puts "window-state" before "window" because '-' (0x2D) sorts below '|' (0x7C):
  // "plugin:window-state|filename" comes before "plugin:window|activity_name".
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "trellis_version", "version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging",
        "theme", "title", "toggle_maximize"}},
  };
  // Keys are appended in table order; nothing here sorts them, so the table's own order is what
  // the grant must match.
  std::vector<std::string> keys;
  for (const auto& [module, commands] : table) {
    // Module "opener" with command "open_url" gives "plugin:opener|open_url", the exact form the
    // gate is asked about.
    for (const auto& c : commands) keys.push_back("plugin:" + module + "|" + c);
  }
  return keys;
}

// Walks the resolved grant in its map order and checks every key against the same four rules: one
// entry, local origin, the "main" window only and no webviews. Only the opener's open_url entry
// carries a command scope id.
TEST(Capability, GrantIsTheTableInByteOrder) {
  const trellis::ResolvedGrant grant = resolve_main_window_grant(build_permission_catalogue());
  std::vector<std::string> keys;
  for (const auto& [key, entries] : grant.granted) {
    keys.push_back(key);
    // A key granted twice, or through two permissions, would show as more than one entry here.
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].origin, trellis::OriginKind::local) << key;
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(entries[0].webviews.empty()) << key;
    // The comparison is with the key test, so any other key holding a scope id, or open_url
    // without one, fails.
    EXPECT_EQ(entries[0].scope_id.has_value(), key == "plugin:opener|open_url") << key;
  }
  // The table above is listed by module; the map holds byte order (window-state before window).
  std::vector<std::string> expected = expected_keys();
  // The count is checked on its own so that a mismatch shows as a plain number before the long
  // vector comparison.
  EXPECT_EQ(keys.size(), 123u);
  EXPECT_EQ(keys, expected);
  // Checks the grant's order directly, independent of whether the hand-written table is ordered.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // No command in the grant is refused, and no permission adds a scope for every command.
  EXPECT_TRUE(grant.refused.empty());
  EXPECT_TRUE(grant.global_scopes.empty());
  // The single command scope must sit under id 1; at() throws if the one entry has another id.
  ASSERT_EQ(grant.command_scopes.size(), 1u);
  const trellis::CommandScope& scope = grant.command_scopes.at(1);
  ASSERT_EQ(scope.allow.size(), 3u);
  // The allowed URL patterns are compared as serialized JSON, so their order and their exact text
  // both count.
  EXPECT_EQ(boost::json::serialize(scope.allow[0]), R"({"url":"https://*"})");
  EXPECT_EQ(boost::json::serialize(scope.allow[1]), R"({"url":"http://*"})");
  EXPECT_EQ(boost::json::serialize(scope.allow[2]), R"({"url":"mailto:*"})");
  EXPECT_TRUE(scope.deny.empty());
}

// Each row gives a command, whether the call comes from the app's own origin, and a window label,
// and says whether check_command must pass it. The label is passed for both of the last two
// request fields. Refusals cover commands missing from the grant, a command with the wrong letter
// case or with spaces around the '|', a foreign origin and another window.
TEST(Capability, GateDecisions) {
  const trellis::ResolvedGrant grant = resolve_main_window_grant(build_permission_catalogue());
  struct Row {
    const char* command;
    bool own_origin;
    const char* window;
    bool passes;
  } rows[] = {
      {"plugin:window|start_dragging", true, "main", true},
      {"plugin:window|toggle_maximize", true, "main", true},
      {"plugin:window|minimize", true, "main", true},
      {"plugin:window|close", true, "main", true},
      {"plugin:window|internal_toggle_maximize", true, "main", true},
      {"plugin:window|set_size", true, "main", false},
      {"plugin:window|set_position", true, "main", false},
      {"plugin:window|set_decorations", true, "main", false},
      {"plugin:window|show", true, "main", false},
      {"plugin:window|hide", true, "main", false},
      {"plugin:window|maximize", true, "main", false},
      {"plugin:window|unminimize", true, "main", false},
      {"plugin:window|set_focus", true, "main", false},
      {"plugin:deep-link|get_current", true, "main", true},
      {"plugin:deep-link|register", true, "main", false},
      {"plugin:deep-link|unregister", true, "main", false},
      {"plugin:deep-link|is_registered", true, "main", false},
      {"plugin:process|restart", true, "main", true},
      {"plugin:process|exit", true, "main", false},
      {"plugin:opener|open_url", true, "main", true},
      {"plugin:opener|open_path", true, "main", false},
      {"plugin:opener|reveal_item_in_dir", true, "main", false},
      {"plugin:updater|check", true, "main", true},
      {"plugin:updater|download_and_install", true, "main", true},
      {"plugin:app|version", true, "main", true},
      {"plugin:app|exit", true, "main", false},
      {"plugin:app|version", false, "main", false},
      {"plugin:app|version", true, "other", false},
      {"plugin:App|version", true, "main", false},
      {"plugin:app | version", true, "main", false},
      {"plugin:app |version", true, "main", false},
      {"launched_hidden", true, "main", true},
      {"launched_hidden", false, "main", false},
  };
  // The second argument of check_command is false in every row, so these decisions hold only for
  // that setting.
  for (const Row& r : rows) {
    auto result = trellis::check_command(grant, false, {r.command, r.own_origin, r.window, r.window});
    EXPECT_EQ(result.ok(), r.passes) << r.command << " own=" << r.own_origin << " " << r.window;
    // rfind with position 0 is a prefix test. Only refusals of "plugin:" commands have their
    // message checked; "launched_hidden" refused from a foreign origin may give any message.
    if (!result.ok() && std::string_view(r.command).rfind("plugin:", 0) == 0) {
      EXPECT_EQ(result.error(), std::string("Command ") + r.command + " not allowed by ACL");
    }
    // A passing open_url call must hand back the grant's command scope, with its three allowed URL
    // patterns, for the caller to check the URL against.
    if (result.ok() && std::string_view(r.command) == "plugin:opener|open_url") {
      ASSERT_TRUE(result->command_scope);
      EXPECT_EQ(result->command_scope->allow.size(), 3u);
    }
  }
}

// Builds the context from a one-page asset table and converts it for a release build. The grant
// has 123 keys, the same count as the grant test, and 16 permission manifests. The single window
// keeps the product's hidden, undecorated and drop-free state, its minimum size and its background
// colour.
TEST(ApplicationContext, BuildsInOrderAndConvertsForTheFramework) {
  AssetTable table({{"/index.html", "", std::nullopt}}, {}, {});
  // Building the context stores the table without reading it.
  auto icons = platform::make_icon_resources();
  // The table is moved into the context, so the test reads nothing back from it.
  ApplicationContext c = build_application_context(std::move(table), *icons);
  EXPECT_EQ(c.identity.identifier, "art.zentrova.pelm");
  EXPECT_EQ(c.grant.granted.size(), 123u);
  // Sixteen is the number of manifests in the permission catalogue.
  EXPECT_EQ(c.permissions.size(), 16u);
  EXPECT_FALSE(c.app_manifest_exists);
  const trellis::Config config = to_framework_config(c, BuildKind::release);
  ASSERT_EQ(config.windows.size(), 1u);
  const trellis::WindowConfig& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.file_drop);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_EQ(w.min_size, (trellis::Size{1000, 700}));
  EXPECT_EQ(w.background, (trellis::Rgba{25, 17, 14, 255}));
  // The content security policy is handed over unchanged, not rebuilt during conversion.
  EXPECT_EQ(config.csp, c.content_security_policy);
  EXPECT_EQ(config.plugin_settings.count("deep-link"), 1u);
  EXPECT_EQ(config.plugin_settings.count("updater"), 1u);
}

// Each row names a window setting, a change to it, and a predicate on the converted WindowConfig.
// The loop requires the predicate to be false for the product settings and true after the change.
// A row therefore proves both that the field is carried across and that the product does not
// already have that value. For example, the "resizable" row sets false and expects !w.resizable,
// so the product window must be resizable.
TEST(ApplicationContext, EveryWindowSettingReachesTheFramework) {
  using W = trellis::WindowConfig;
  struct Row {
    const char* setting;
    // Edits a copy of the product settings; it never touches the shared value.
    std::function<void(MainWindowSettings&)> change;
    // Looks at the converted window only, so a setting the conversion drops fails after the
    // change.
    std::function<bool(const W&)> seen;
  };
  const Row rows[] = {
      {"label", [](auto& m) { m.label = "other"; }, [](const W& w) { return w.label == "other"; }},
      {"page", [](auto& m) { m.page = "start.html"; },
       [](const W& w) { return w.url == "start.html"; }},
      {"title", [](auto& m) { m.title = "T"; }, [](const W& w) { return w.title == "T"; }},
      {"size",
       [](auto& m) {
         m.size = {1200, 800};
       },
       [](const W& w) {
         return w.size == trellis::Size{1200, 800};
       }},
      {"min size",
       [](auto& m) {
         m.min_size = {640, 480};
       },
       [](const W& w) {
         return w.min_size == trellis::Size{640, 480};
       }},
      {"max size",
       [](auto& m) {
         // The maximum size is assigned from a Size value, so the row also checks that a set
         // maximum reaches the framework.
         m.max_size = Size{1600, 1000};
       },
       [](const W& w) {
         return w.max_size == trellis::Size{1600, 1000};
       }},
      {"visible", [](auto& m) { m.visible = true; }, [](const W& w) { return w.visible; }},
      {"decorations", [](auto& m) { m.decorations = true; },
       [](const W& w) { return w.decorations; }},
      {"file drops", [](auto& m) { m.drag_drop_handling = true; },
       [](const W& w) { return w.file_drop; }},
      {"background",
       [](auto& m) {
         m.background = {1, 2, 3, 4};
       },
       [](const W& w) {
         return w.background == trellis::Rgba{1, 2, 3, 4};
       }},
      {"created at start", [](auto& m) { m.create_at_start = false; },
       [](const W& w) { return !w.create; }},
      {"resizable", [](auto& m) { m.resizable = false; }, [](const W& w) { return !w.resizable; }},
      {"maximizable", [](auto& m) { m.maximizable = false; },
       [](const W& w) { return !w.maximizable; }},
      {"minimizable", [](auto& m) { m.minimizable = false; },
       [](const W& w) { return !w.minimizable; }},
      {"closable", [](auto& m) { m.closable = false; }, [](const W& w) { return !w.closable; }},
      {"focus", [](auto& m) { m.focus = false; }, [](const W& w) { return !w.focus; }},
      {"focusable", [](auto& m) { m.focusable = false; }, [](const W& w) { return !w.focusable; }},
      {"shadow", [](auto& m) { m.shadow = false; }, [](const W& w) { return !w.shadow; }},
      {"position",
       [](auto& m) {
         // A negative x coordinate has to survive the conversion unchanged.
         m.position = Position{-20, 30};
       },
       [](const W& w) {
         return w.position == trellis::Position{-20, 30};
       }},
      {"centre", [](auto& m) { m.center = true; }, [](const W& w) { return w.center; }},
      {"maximized", [](auto& m) { m.maximized = true; }, [](const W& w) { return w.maximized; }},
      {"full screen", [](auto& m) { m.fullscreen = true; },
       [](const W& w) { return w.fullscreen; }},
      {"transparent", [](auto& m) { m.transparent = true; },
       [](const W& w) { return w.transparent; }},
      {"always on top", [](auto& m) { m.always_on_top = true; },
       [](const W& w) { return w.always_on_top; }},
      {"always at the bottom", [](auto& m) { m.always_on_bottom = true; },
       [](const W& w) { return w.always_on_bottom; }},
      {"on all workspaces", [](auto& m) { m.visible_on_all_workspaces = true; },
       [](const W& w) { return w.visible_on_all_workspaces; }},
      {"skipped in the taskbar", [](auto& m) { m.skip_taskbar = true; },
       [](const W& w) { return w.skip_taskbar; }},
      {"content protection", [](auto& m) { m.content_protected = true; },
       [](const W& w) { return w.content_protected; }},
      {"keyboard zoom", [](auto& m) { m.zoom_hotkeys = true; },
       [](const W& w) { return w.zoom_hotkeys; }},
      {"browser extensions", [](auto& m) { m.browser_extensions = true; },
       [](const W& w) { return w.browser_extensions; }},
      {"private profile", [](auto& m) { m.incognito = true; },
       [](const W& w) { return w.incognito; }},
      {"https scheme", [](auto& m) { m.use_https_scheme = true; },
       [](const W& w) { return w.use_https_scheme; }},
      {"page scripts", [](auto& m) { m.scripts_enabled = false; },
       [](const W& w) { return !w.scripts_enabled; }},
      {"user agent", [](auto& m) { m.user_agent = "UA/1"; },
       [](const W& w) { return w.user_agent == "UA/1"; }},
      {"proxy", [](auto& m) { m.proxy_url = "http://proxy:3128"; },
       [](const W& w) { return w.proxy_url == "http://proxy:3128"; }},
      {"browser arguments", [](auto& m) { m.browser_args = "--x"; },
       [](const W& w) { return w.browser_args == "--x"; }},
      {"data directory", [](auto& m) { m.data_directory = "/srv/profile"; },
       [](const W& w) { return w.data_directory == std::filesystem::path("/srv/profile"); }},
      {"theme", [](auto& m) { m.theme = Theme::dark; },
       [](const W& w) { return w.theme == trellis::Theme::dark; }},
  };
  // The product settings are made once from the identity. Each row starts from a fresh copy, so
  // the changes do not pile up from row to row.
  const MainWindowSettings product = make_main_window_settings(make_identity());
  for (const Row& row : rows) {
    MainWindowSettings m = product;
    // This check comes first: a setting the product already has would make the later check prove
    // nothing.
    EXPECT_FALSE(row.seen(to_window_config(m))) << row.setting << ": already so in the product";
    row.change(m);
    EXPECT_TRUE(row.seen(to_window_config(m))) << row.setting << ": did not reach the framework";
  }
}

// A context with an empty asset table still converts: the package details come from the context
// itself, and the page URL and development server depend only on the build kind.
TEST(ApplicationContext, PackageDetailsAndTheDevelopmentServerReachTheFramework) {
  auto icons = platform::make_icon_resources();
  ApplicationContext c = build_application_context(AssetTable(), *icons);
  const trellis::Config release = to_framework_config(c, BuildKind::release);
  EXPECT_EQ(release.package, (trellis::PackageInfo{"Zentrova Pelm", "1.16.1", "Zentrova Pelm",
                                                   "zentrova-pelm", ""}));
  // A release build knows no development server; its page comes from the asset table.
  EXPECT_EQ(release.dev_url, std::nullopt);
  EXPECT_EQ(release.windows.at(0).url, "index.html");
  // Only a development build gets the development server URL; release leaves it empty.
  EXPECT_EQ(to_framework_config(c, BuildKind::development).dev_url, "http://127.0.0.1:1420/");

  // The version is joined as "major.minor.patch", so 2, 0 and 13 give "2.0.13" with the zero minor
  // kept. The other fields pass through as they are.
  c.package = {"Other", 2, 0, 13, "d", "other-pkg", "A <a@b>"};
  EXPECT_EQ(to_framework_config(c, BuildKind::release).package,
            (trellis::PackageInfo{"Other", "2.0.13", "d", "other-pkg", "A <a@b>"}));
}

}  // namespace
}  // namespace context
