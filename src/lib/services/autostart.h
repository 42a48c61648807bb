// Start at log-on: the current user's Run value under the product name, and the choice that
// Windows' start-up manager records for it under StartupApproved\Run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace lib {

inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view STARTUP_APPROVED_RUN_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// An even first byte means enabled.
inline constexpr std::array<uint8_t, 12> STARTUP_APPROVED_ENABLED = {2, 0, 0, 0, 0, 0,
                                                                     0, 0, 0, 0, 0, 0};

// "<system message> (0x80070005)", or "0x80070005" when the system has no message.
std::string os_error_text(platform::HResult code);

// The running executable's path as text, or "<system message> (os error N)".
base::Result<std::string, std::string> current_exe_string(platform::Process& process);

// Absent (no key or no value), the value, or the registry's failure.
base::Result<std::optional<platform::RegValue>, platform::HResult> read_registry_value(
    platform::Registry& registry, std::string_view subkey, std::string_view name);

base::Result<void, std::string> enable_autostart(platform::Registry& registry,
                                                 platform::Process& process,
                                                 std::string_view value_name);
base::Result<void, std::string> disable_autostart(platform::Registry& registry,
                                                  std::string_view value_name);
base::Result<bool, std::string> is_autostart_enabled(platform::Registry& registry,
                                                     platform::Process& process,
                                                     std::string_view value_name);

// The page commands; the value name is the product name.
base::Result<void, std::string> autostart_enable(platform::Registry& registry,
                                                 platform::Process& process,
                                                 std::string_view product_name);
base::Result<void, std::string> autostart_disable(platform::Registry& registry,
                                                  std::string_view product_name);
base::Result<bool, std::string> autostart_is_enabled(platform::Registry& registry,
                                                     platform::Process& process,
                                                     std::string_view product_name);

}  // namespace lib
