// The resolved capability of the application's windows and the command gate that applies it.
// Plain data and a pure function: usable on any thread.
#pragma once

#include "base/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis {

// Local: pages of the application's own origin. No remote grants are offered; a remote entry
// lets nothing pass.
enum class OriginKind { local, remote };

struct GrantEntry {
  OriginKind origin = OriginKind::local;
  std::vector<std::string> windows;   // window label patterns ("*" matches any run of bytes)
  std::vector<std::string> webviews;  // web-view label patterns
  std::optional<std::uint64_t> scope_id;
};

struct CommandScope {
  std::vector<boost::json::value> allow;
  std::vector<boost::json::value> deny;
  friend bool operator==(const CommandScope&, const CommandScope&) = default;
};

struct ResolvedGrant {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> granted;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> refused;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope, std::less<>> global_scopes;  // by module name
};

// The framework's own command through which a page collects a large channel message.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__trellis|fetch_channel";

// One page call as the gate sees it.
struct GateCall {
  std::string_view command;
  bool own_origin = false;
  std::string_view window_label;
  std::string_view webview_label;
};

// What a passing call carries on to its command.
struct GatePass {
  std::optional<CommandScope> command_scope;
  std::optional<CommandScope> global_scope;
};

// Decides one call. Application commands (no "plugin:" prefix) from the own origin pass without a
// grant unless `app_manifest_exists`; then they need a grant under their bare name like any other
// key. The channel fetch command passes without a grant from the own origin. Everything else needs
// a matching granted entry and no matching refused entry. Refusal text: "Command " + key +
// " not allowed by ACL".
base::Result<GatePass, std::string> check_command(const ResolvedGrant& grant,
                                                  bool app_manifest_exists, const GateCall& call);

// Exact match, except that "*" in the pattern matches any run of bytes.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace trellis
