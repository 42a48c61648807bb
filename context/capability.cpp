/*
 * Builds the grant for the window "main". The fixed capability entries are expanded through the
 * permission catalogue, and every granted or refused command key is bound to local-origin calls
 * from "main". Only the open_url command gets a command scope, which allows https, http and mailto
 * URLs.
 */
#include "context/capability.h"

#include <boost/json.hpp>

#include "base/result.h"

namespace context {
namespace {
// Links the entries reached through the open-url entry to their command scope in
// grant.command_scopes.
constexpr std::uint64_t kOpenUrlScope = 1;
constexpr const char* kOpenUrlEntry = "opener:allow-open-url";
}  // namespace

std::vector<std::string> main_window_capability_entries() {
  return {
      "core:default",
      "core:window:allow-close",
      "core:window:allow-minimize",
      "core:window:allow-start-dragging",
      "core:window:allow-toggle-maximize",
      "deep-link:default",
      "notification:default",
      "updater:default",
      "window-state:default",
      "process:allow-restart",
      kOpenUrlEntry,
  };
}

trellis::ResolvedGrant resolve_main_window_grant(const PermissionCatalogue& catalogue) {
  trellis::ResolvedGrant grant;
  const auto entries = main_window_capability_entries();
  const Expansion all = expand_permissions(catalogue, entries);
  // The scope belongs to what the open-url entry reaches, and to nothing else.
  const Expansion scoped = expand_permissions(catalogue, {kOpenUrlEntry});
  for (const std::string& key : all.granted) {
    trellis::GrantEntry entry;
    entry.origin = trellis::OriginKind::local;
    entry.windows = {"main"};
    // A linear search, since the scoped list comes from a single entry.
    if (std::find(scoped.granted.begin(), scoped.granted.end(), key) != scoped.granted.end()) {
      entry.scope_id = kOpenUrlScope;
    }
    grant.granted.emplace(key, std::vector<trellis::GrantEntry>{std::move(entry)});
  }
  for (const std::string& key : all.refused) {
    grant.refused.emplace(key, std::vector<trellis::GrantEntry>{
                                   trellis::GrantEntry{trellis::OriginKind::local, {"main"}, {}, {}}});
  }
  trellis::CommandScope scope;
  for (const char* pattern : {"https://*", "http://*", "mailto:*"}) {
    scope.allow.push_back(boost::json::object{{"url", pattern}});
  }
  grant.command_scopes.emplace(kOpenUrlScope, std::move(scope));
  return grant;
}

}  // namespace context
