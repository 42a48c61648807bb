/*
 * Checks the permission catalogue built by build_permission_catalogue: which manifests it holds
 * and in what order, how many permissions of each kind there are, how permission names relate to
 * command names, and how expand_permissions turns sets and single permissions into granted and
 * refused command keys.
 */
#include "context/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace context {
namespace {

// Each permission counts as exactly one kind: an allow of one command, a deny of one command, or
// scope-only. 198 allows, 198 denies and 1 scope-only make 397. Each of the 16 manifests has a
// default set and no named sets.
TEST(PermissionCatalogue, SizesAndShape) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  const std::vector<std::string> keys = {
      "core",       "core:app",       "core:event",  "core:image",   "core:menu",   "core:path",
      "core:resources", "core:tray",  "core:webview", "core:window", "deep-link", "notification",
      "opener",     "process",        "updater",     "window-state"};
  std::vector<std::string> got;
  std::size_t permissions = 0, allow = 0, deny = 0, scope_only = 0, default_sets = 0;
  std::set<std::string> commands;
  // The catalogue is walked in its own order, which must equal the listed keys, "core" first.
  for (const auto& [key, manifest] : catalogue) {
    got.push_back(key);
    if (manifest.default_set) ++default_sets;
    EXPECT_TRUE(manifest.named_sets.empty()) << key;
    EXPECT_FALSE(manifest.global_scope_schema) << key;
    for (const auto& [id, p] : manifest.permissions) {
      ++permissions;
      EXPECT_EQ(id, p.identifier);
      // No permission names more than one command, and none both allows and denies.
      EXPECT_LE(p.allowed_commands.size() + p.denied_commands.size(), 1u) << key << " " << id;
      if (!p.allowed_commands.empty()) {
        ++allow;
        // Commands are keyed by manifest and command, so one command name in two manifests counts
        // twice. 198 distinct keys for 198 allow permissions means no command has two allow
        // permissions.
        commands.insert(key + "|" + p.allowed_commands[0]);
        EXPECT_EQ(id.rfind("allow-", 0), 0u) << id;
      } else if (!p.denied_commands.empty()) {
        ++deny;
        EXPECT_EQ(id.rfind("deny-", 0), 0u) << id;
      } else {
        ++scope_only;
        // A permission naming no command must carry allowed scope entries. ASSERT stops the whole
        // test at the first one that does not.
        ASSERT_TRUE(p.allowed_scope_entries) << id;
      }
    }
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(default_sets, 16u);
  EXPECT_EQ(permissions, 397u);
  EXPECT_EQ(allow, 198u);
  EXPECT_EQ(deny, 198u);
  EXPECT_EQ(scope_only, 1u);
  EXPECT_EQ(commands.size(), 198u);
  // "core" holds no permissions of its own; it is reached only through its default set.
  EXPECT_TRUE(catalogue.at("core").permissions.empty());
}

TEST(PermissionCatalogue, PermissionNamesFollowTheCommandNames) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  const auto& window = catalogue.at("core:window").permissions;
  EXPECT_EQ(window.at("allow-start-dragging").allowed_commands,
            std::vector<std::string>{"start_dragging"});
  EXPECT_EQ(window.at("deny-start-dragging").denied_commands,
            std::vector<std::string>{"start_dragging"});
  // The default URL permission is the one scope-only permission and carries four URL entries.
  const auto& urls = catalogue.at("opener").permissions.at("allow-default-urls");
  ASSERT_TRUE(urls.allowed_scope_entries);
  ASSERT_EQ(urls.allowed_scope_entries->size(), 4u);
  EXPECT_EQ((*urls.allowed_scope_entries)[1].at("url"), "tel:*");
  EXPECT_EQ(catalogue.at("core:app").permissions.count("allow-trellis-version"), 1u);
  // The same bare identifier names different permissions in different manifests.
  EXPECT_EQ(catalogue.at("core:resources").permissions.at("allow-close").allowed_commands[0],
            "close");
  EXPECT_EQ(catalogue.at("process").permissions.at("allow-exit").allowed_commands[0], "exit");
}

TEST(PermissionCatalogue, ExpansionOfSetsAndPermissions) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  // The core set reaches the nine core default sets: 92 commands.
  EXPECT_EQ(expand_permissions(catalogue, {"core:default"}).granted.size(), 92u);
  EXPECT_EQ(expand_permissions(catalogue, {"core:window:default"}).granted.size(), 28u);
  const Expansion deep = expand_permissions(catalogue, {"deep-link:default"});
  EXPECT_EQ(deep.granted, std::vector<std::string>{"plugin:deep-link|get_current"});
  // A scope-only permission grants no command.
  EXPECT_TRUE(expand_permissions(catalogue, {"opener:allow-default-urls"}).granted.empty());
  const Expansion denied = expand_permissions(catalogue, {"process:deny-exit"});
  EXPECT_TRUE(denied.granted.empty());
  // A deny permission is reported in refused under the full plugin key, never in granted.
  EXPECT_EQ(denied.refused, std::vector<std::string>{"plugin:process|exit"});
  // A command reached twice counts once.
  EXPECT_EQ(expand_permissions(catalogue, {"core:window:allow-close", "core:window:allow-close"})
                .granted.size(),
            1u);
}

}  // namespace
}  // namespace context
