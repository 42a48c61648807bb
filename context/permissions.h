// The permission catalogue: one manifest per module that offers commands to the page, with an
// allow- and a deny- permission per command and a default set. Fixed data, built once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace context {

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<boost::json::value>> allowed_scope_entries;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // bare identifiers, or "<manifest>:<identifier>" outside it
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, CommandPermission> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet> named_sets;       // empty in every manifest
  std::optional<boost::json::value> global_scope_schema;  // absent in every manifest
};

// Manifest key -> manifest, in byte order of the keys.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

PermissionCatalogue build_permission_catalogue();

// The module name under which a manifest's commands reach the gate: the key without "core:".
std::string module_of_manifest(const std::string& manifest_key);

// "plugin:" + module + "|" + command.
std::string command_key(const std::string& module, const std::string& command);

// The result of expanding names against the catalogue: addressed command keys.
struct Expansion {
  std::vector<std::string> granted;  // in byte order, each once
  std::vector<std::string> refused;
};

// Expands "<manifest>:<identifier>" names (a set expands to its members, recursively; a permission
// contributes its allowed and denied commands). An unknown name is a broken invariant of the data.
Expansion expand_permissions(const PermissionCatalogue& catalogue,
                             const std::vector<std::string>& names);

}  // namespace context
