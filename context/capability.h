// The capability of the window "main": which plugin and core-module commands its own-origin pages
// may call, computed by expanding the capability's entries against the permission catalogue.
#pragma once

#include "context/permissions.h"
#include "trellis/grant.h"

namespace context {

// The entries the capability names, as "<manifest>:<identifier>".
std::vector<std::string> main_window_capability_entries();

trellis::ResolvedGrant resolve_main_window_grant(const PermissionCatalogue& catalogue);

}  // namespace context
