/*
 * Turns start at log-on on and off for the current user, and reports whether it is on. It writes,
 * deletes and reads a value named after the product under the Run key, and the matching entry
 * under StartupApproved\Run. Each key is closed by OpenKey on every return path. Registry failures
 * become text through os_error_text, while "file not found" counts as an absent key or value
 * rather than an error. The Run value holds the quoted executable path followed by --autostart,
 * and is_autostart_enabled compares it against the running executable.
 */
#include "src/lib/services/autostart.h"

#include <cstdio>

#include "base/unicode.h"
#include "src/lib/services/utf16le.h"

namespace lib {
namespace {

using platform::HResult;
using platform::Registry;
using platform::RegKey;

// The HRESULT form of "file not found", used to tell an absent key or value from a real failure.
constexpr HResult kNotFound = platform::hresult_from_win32(platform::kErrorFileNotFound);
constexpr uint32_t kKeyReadWrite = platform::kKeyRead | platform::kKeyWrite;  // 0x2001F

// Closes a key on every way out; a failing close changes nothing the caller could act on.
class OpenKey {
 public:
  // Copying is deleted so that each opened key is closed exactly once, by the one OpenKey that
  // owns it.
  OpenKey(Registry& registry, RegKey key) : registry_(registry), key_(key) {}
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() { (void)registry_.close_key(key_); }
  RegKey get() const { return key_; }

 private:
  Registry& registry_;
  RegKey key_;
};

// Always eight upper-case hex digits after "0x"; the cast to unsigned prints a negative HRESULT in
// its usual form, for example 0x80070005.
std::string hex_code(HResult code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

// For C:\Program Files\a.exe this gives "\"C:\Program Files\a.exe\" --autostart"; the quotes keep
// a path with spaces a single argument.
std::string quoted_command(std::string_view exe) {
  return "\"" + std::string(exe) + "\" --autostart";
}

// The Run value as text: REG_SZ or REG_EXPAND_SZ without trailing NULs (nothing is expanded);
// any other type, or data that is not UTF-16, counts as no value.
std::optional<std::string> run_command(const std::optional<platform::RegValue>& value) {
  if (!value || (value->type != platform::kRegSz && value->type != platform::kRegExpandSz))
    return std::nullopt;
  auto text = utf8_from_utf16le(value->data);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  return text;
}

}  // namespace

std::string os_error_text(HResult code) {
  auto message = platform::system_message(code);
  if (!message) return hex_code(code);
  return *message + " (" + hex_code(code) + ")";
}

base::Result<std::string, std::string> current_exe_string(platform::Process& process) {
  auto path = process.module_file_name();
  if (!path) {
    // The error here is a Win32 code. It is turned into an HRESULT only to look up the system
    // message, and is shown in decimal as "os error N".
    const std::string number = "os error " + std::to_string(path.error());
    auto message = platform::system_message(platform::hresult_from_win32(path.error()));
    return base::unexpected(message ? *message + " (" + number + ")" : number);
  }
  return platform::native_path_to_text(*path);
}

base::Result<std::optional<platform::RegValue>, HResult> read_registry_value(
    Registry& registry, std::string_view subkey, std::string_view name) {
  // Read access only; a missing key and a missing value both give an empty optional rather than an
  // error.
  auto key = registry.open_key(subkey, platform::kKeyRead);
  if (!key) {
    if (key.error() == kNotFound) return std::optional<platform::RegValue>();
    return base::unexpected(key.error());
  }
  // Built only after the open succeeded, so the key is closed on each of the returns below.
  OpenKey open(registry, *key);
  auto value = registry.query_value(open.get(), name);
  if (!value) {
    if (value.error() == kNotFound) return std::optional<platform::RegValue>();
    return base::unexpected(value.error());
  }
  return std::optional<platform::RegValue>(std::move(*value));
}

base::Result<void, std::string> enable_autostart(Registry& registry, platform::Process& process,
                                                 std::string_view value_name) {
  // The executable path is resolved first, so a failure there leaves the registry untouched.
  auto exe = current_exe_string(process);
  if (!exe) return base::unexpected(exe.error());
  {
    auto key = registry.create_key(RUN_KEY, kKeyReadWrite);
    if (!key) return base::unexpected(os_error_text(key.error()));
    OpenKey run(registry, *key);
    auto set = registry.set_value(run.get(), value_name, platform::kRegSz,
                                  utf16le_bytes(quoted_command(*exe), /*terminated=*/true));
    if (!set) return base::unexpected(os_error_text(set.error()));
  }
  auto key = registry.open_key(STARTUP_APPROVED_RUN_KEY, platform::kKeyWrite);
  if (!key) {
    if (key.error() == kNotFound) return {};  // Windows has recorded no choice yet
    return base::unexpected(os_error_text(key.error()));
  }
  OpenKey approved(registry, *key);
  // The even first byte of STARTUP_APPROVED_ENABLED overrides a choice that Windows recorded as
  // disabled.
  auto set = registry.set_value(approved.get(), value_name, platform::kRegBinary,
                                STARTUP_APPROVED_ENABLED);
  if (!set) return base::unexpected(os_error_text(set.error()));
  return {};
}

base::Result<void, std::string> disable_autostart(Registry& registry,
                                                  std::string_view value_name) {
  // A missing key or value is skipped, so disabling twice succeeds. The first other failure
  // returns at once; if the Run key fails, the StartupApproved entry is not touched.
  for (std::string_view subkey : {RUN_KEY, STARTUP_APPROVED_RUN_KEY}) {
    auto key = registry.open_key(subkey, platform::kKeyWrite);
    if (!key) {
      if (key.error() == kNotFound) continue;
      return base::unexpected(os_error_text(key.error()));
    }
    OpenKey open(registry, *key);
    auto deleted = registry.delete_value(open.get(), value_name);
    if (!deleted && deleted.error() != kNotFound)
      return base::unexpected(os_error_text(deleted.error()));
  }
  return {};
}

base::Result<bool, std::string> is_autostart_enabled(Registry& registry,
                                                     platform::Process& process,
                                                     std::string_view value_name) {
  auto exe = current_exe_string(process);
  if (!exe) return base::unexpected(exe.error());
  // Both values are read before anything is compared, so a registry failure in either one is an
  // error, even when the Run value is absent.
  auto run = read_registry_value(registry, RUN_KEY, value_name);
  if (!run) return base::unexpected(os_error_text(run.error()));
  auto approved = read_registry_value(registry, STARTUP_APPROVED_RUN_KEY, value_name);
  if (!approved) return base::unexpected(os_error_text(approved.error()));

  // A value of another type, or one that is not UTF-16, reads as not enabled.
  auto command = run_command(*run);
  if (!command) return false;
  const std::string unquoted = *exe + " --autostart";
  // Both the quoted and the unquoted form are accepted, ignoring ASCII case: for C:\A\b.exe,
  // "c:\a\B.EXE --autostart" matches.
  if (!base::ascii_iequals(*command, quoted_command(*exe)) &&
      !base::ascii_iequals(*command, unquoted))
    return false;
  const auto& marker = *approved;
  // No marker, or empty marker data, counts as enabled; a first byte of 2 means enabled and 3
  // means disabled.
  return !marker || marker->data.empty() || marker->data[0] % 2 == 0;
}

// Each page command passes the product name through unchanged as the registry value name.
base::Result<void, std::string> autostart_enable(Registry& registry, platform::Process& process,
                                                 std::string_view product_name) {
  return enable_autostart(registry, process, product_name);
}

base::Result<void, std::string> autostart_disable(Registry& registry,
                                                  std::string_view product_name) {
  return disable_autostart(registry, product_name);
}

base::Result<bool, std::string> autostart_is_enabled(Registry& registry,
                                                     platform::Process& process,
                                                     std::string_view product_name) {
  return is_autostart_enabled(registry, process, product_name);
}

}  // namespace lib
