// The Win32 registry below a key of the current user's hive, for the suites: each test keeps its
// keys under a private key of its own, so that tests running side by side never meet.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/registry.h"

namespace platform {

// A registry whose subkeys are taken relative to HKEY_CURRENT_USER\<root> (created if missing)
// instead of HKEY_CURRENT_USER itself; every call is the real Win32 call.
base::Result<std::unique_ptr<Registry>, HResult> make_registry_below_current_user(
    std::string_view root);

}  // namespace platform
