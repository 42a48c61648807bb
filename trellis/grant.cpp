/*
 * Decides a page call: check_command first takes the own-origin shortcuts, then consults the
 * refused table before the granted table, and hands on the scopes of the first matching grant. An
 * entry matches only when it is local and the call comes from the own origin, so a call from any
 * other origin is always refused.
 */
#include "trellis/grant.h"

namespace trellis {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with "*" only; backtracks to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  // Example: "*b" against "abb". The star first takes nothing. A mismatch on 'a', or at the
  // pattern's end, retries after the star with one more label byte taken, and the match ends true.
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool entry_matches(const GrantEntry& entry, const GateCall& call) {
  if (entry.origin != OriginKind::local || !call.own_origin) return false;
  for (const auto& w : entry.windows) {
    if (label_matches(w, call.window_label)) return true;
  }
  for (const auto& w : entry.webviews) {
    if (label_matches(w, call.webview_label)) return true;
  }
  return false;
}

const GrantEntry* find_entry(
    const std::map<std::string, std::vector<GrantEntry>, std::less<>>& table,
    const GateCall& call) {
  auto it = table.find(call.command);
  if (it == table.end()) return nullptr;
  for (const auto& entry : it->second) {
    if (entry_matches(entry, call)) return &entry;
  }
  return nullptr;
}

// "plugin:<module>|<cmd>" -> <module>.
std::string_view module_of(std::string_view key) {
  // Called only for keys that start with "plugin:". For example, "plugin:fs|read" gives "fs", and
  // a key with no '|' gives the whole rest.
  std::string_view rest = key.substr(7);
  return rest.substr(0, rest.find('|'));
}

}  // namespace

base::Result<GatePass, std::string> check_command(const ResolvedGrant& grant,
                                                  bool app_manifest_exists, const GateCall& call) {
  const bool plugin_key = call.command.substr(0, 7) == "plugin:";
  if (call.own_origin) {
    // Without an application manifest, own-origin application commands need no grant; plugin
    // commands always do.
    if (!plugin_key && !app_manifest_exists) return GatePass{};
    if (call.command == kChannelFetchCommand) return GatePass{};
  }
  // A matching refusal wins over any grant for the same call.
  if (!find_entry(grant.refused, call)) {
    if (const GrantEntry* entry = find_entry(grant.granted, call)) {
      GatePass pass;
      if (entry->scope_id) {
        auto scope = grant.command_scopes.find(*entry->scope_id);
        // An id with no stored scope leaves the command scope unset.
        if (scope != grant.command_scopes.end()) pass.command_scope = scope->second;
      }
      if (plugin_key) {
        auto global = grant.global_scopes.find(module_of(call.command));
        if (global != grant.global_scopes.end()) pass.global_scope = global->second;
      }
      return pass;
    }
  }
  return base::unexpected("Command " + std::string(call.command) + " not allowed by ACL");
}

}  // namespace trellis
