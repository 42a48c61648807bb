// HKEY_CURRENT_USER through the six Win32 registry calls. A RegKey carries the HKEY itself.
#include "platform/windows/registry_windows.h"

#include <windows.h>

#include <vector>

#include "platform/windows/text_windows.h"

namespace platform {
namespace {

// Turns a Win32 status code into the HResult that every method reports as its error.
HResult failure(LONG status) { return hresult_from_win32(Win32Error(status)); }

// RegKey carries the HKEY bits in a 64-bit value; these two functions undo each other through
// uintptr_t, so a key passes through unchanged.
HKEY hkey_of(RegKey key) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(key.value)); }
RegKey key_of(HKEY key) { return RegKey{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key))}; }

// A key opened or created below root_ goes to the caller, who passes it back to close_key; the
// destructor closes root_ only, and only when owned_.
class WindowsRegistry final : public Registry {
 public:
  // `root` is HKEY_CURRENT_USER, or a key below it that this object owns.
  explicit WindowsRegistry(HKEY root, bool owned) : root_(root), owned_(owned) {}
  ~WindowsRegistry() override {
    if (owned_) RegCloseKey(root_);
  }

  // Opens subkey relative to root_, or creates it when missing; REG_OPTION_NON_VOLATILE keeps it
  // across restarts.
  base::Result<RegKey, HResult> create_key(std::string_view subkey, uint32_t access) override {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(root_, win::wide(subkey).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return base::unexpected(failure(status));
    return key_of(key);
  }

  // Unlike create_key, fails when subkey does not exist and returns the mapped status.
  base::Result<RegKey, HResult> open_key(std::string_view subkey, uint32_t access) override {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(root_, win::wide(subkey).c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) return base::unexpected(failure(status));
    return key_of(key);
  }

  base::Result<RegValue, HResult> query_value(RegKey key, std::string_view name) override {
    const std::wstring value_name = win::wide(name);
    RegValue value;
    // Starts at 256 bytes. On ERROR_MORE_DATA the call stores the needed size in `size`, and the
    // loop resizes to it; a 300-byte value fails once with size 300, then succeeds.
    DWORD size = 256;
    // The value may grow between two calls: ask again with the size the last call reported.
    for (;;) {
      value.data.resize(size);
      DWORD type = 0;
      LONG status = RegQueryValueExW(hkey_of(key), value_name.c_str(), nullptr, &type,
                                     value.data.data(), &size);
      if (status == ERROR_MORE_DATA) continue;
      if (status != ERROR_SUCCESS) return base::unexpected(failure(status));
      value.type = type;
      // size now holds the bytes actually written, so the buffer is trimmed to the value's length.
      value.data.resize(size);
      return value;
    }
  }

  base::Result<void, HResult> set_value(RegKey key, std::string_view name, uint32_t type,
                                        std::span<const uint8_t> data) override {
    // The API takes the length as a DWORD; a longer span is refused rather than cut.
    if (data.size() > MAXDWORD) return base::unexpected(failure(ERROR_INVALID_PARAMETER));
    LONG status = RegSetValueExW(hkey_of(key), win::wide(name).c_str(), 0, type,
                                 data.empty() ? nullptr : data.data(), DWORD(data.size()));
    if (status != ERROR_SUCCESS) return base::unexpected(failure(status));
    return {};
  }

  base::Result<void, HResult> delete_value(RegKey key, std::string_view name) override {
    LONG status = RegDeleteValueW(hkey_of(key), win::wide(name).c_str());
    if (status != ERROR_SUCCESS) return base::unexpected(failure(status));
    return {};
  }

  base::Result<void, HResult> close_key(RegKey key) override {
    LONG status = RegCloseKey(hkey_of(key));
    if (status != ERROR_SUCCESS) return base::unexpected(failure(status));
    return {};
  }

 private:
  HKEY root_;
  bool owned_;
};

}  // namespace

// Not owned: the predefined HKEY_CURRENT_USER is never closed by the destructor.
std::unique_ptr<Registry> make_current_user_registry() {
  return std::make_unique<WindowsRegistry>(HKEY_CURRENT_USER, false);
}

// Creates or opens HKEY_CURRENT_USER\root with full access and hands that key to the registry,
// which closes it when destroyed.
base::Result<std::unique_ptr<Registry>, HResult> make_registry_below_current_user(
    std::string_view root) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, win::wide(root).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return base::unexpected(failure(status));
  return std::unique_ptr<Registry>(std::make_unique<WindowsRegistry>(key, true));
}

}  // namespace platform
