// The current user's registry (HKEY_CURRENT_USER), shaped like RegCreateKeyExW, RegOpenKeyExW,
// RegQueryValueExW, RegSetValueExW, RegDeleteValueW and RegCloseKey. Failures are HRESULTs
// (a Win32 error e as 0x80070000 + e); a missing key or value is ERROR_FILE_NOT_FOUND.
// Key paths and value names are UTF-8; keys are separated by "\" and compared without regard to
// letter case, as Windows does. Value data is raw bytes: REG_SZ text is UTF-16LE with the
// terminating NUL counted, exactly as the caller passes it.
//
// Thread: one registry object may be used from any thread; calls are serialised inside.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

// Access rights of a key (the winnt.h values).
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kReadControl = 0x00020000;
inline constexpr uint32_t kKeyRead = 0x20019;   // KEY_READ
inline constexpr uint32_t kKeyWrite = 0x20006;  // KEY_WRITE

// Value types.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// An open key; 0 is never a valid handle.
struct RegKey {
  uint64_t value = 0;
  friend bool operator==(RegKey, RegKey) = default;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // RegCreateKeyExW: opens the key, creating it and any missing parent keys first.
  virtual base::Result<RegKey, HResult> create_key(std::string_view subkey, uint32_t access) = 0;
  // RegOpenKeyExW: ERROR_FILE_NOT_FOUND when the key does not exist.
  virtual base::Result<RegKey, HResult> open_key(std::string_view subkey, uint32_t access) = 0;
  // RegQueryValueExW (needs KEY_QUERY_VALUE).
  virtual base::Result<RegValue, HResult> query_value(RegKey key, std::string_view name) = 0;
  // RegSetValueExW (needs KEY_SET_VALUE): replaces the value's type and data.
  virtual base::Result<void, HResult> set_value(RegKey key, std::string_view name, uint32_t type,
                                                std::span<const uint8_t> data) = 0;
  // RegDeleteValueW (needs KEY_SET_VALUE): ERROR_FILE_NOT_FOUND when there is no such value.
  virtual base::Result<void, HResult> delete_value(RegKey key, std::string_view name) = 0;
  // RegCloseKey.
  virtual base::Result<void, HResult> close_key(RegKey key) = 0;
};

// The current user's registry of this system.
std::unique_ptr<Registry> make_current_user_registry();

}  // namespace platform
