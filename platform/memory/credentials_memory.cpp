/*
 * Stores credentials in a map keyed by type and lower-cased target name, so lookups match targets
 * in any case while each stored credential keeps its own spelling. The same target under two types
 * gives two separate entries. read, write and remove count every call and check their injected
 * error first; put and get skip both.
 */
#include "platform/memory/credentials_memory.h"

#include "base/unicode.h"

namespace platform {

MemoryCredentialStore::Key MemoryCredentialStore::key_of(std::string_view target, uint32_t type) {
  return {type, base::ascii_lower(target)};  // Windows matches target names in any case
}

void MemoryCredentialStore::put(Credential credential) {
  Key key = key_of(credential.target_name, credential.type);
  // Replaces any credential already stored under the same type and folded name.
  items_[key] = std::move(credential);
}

std::optional<Credential> MemoryCredentialStore::get(std::string_view target,
                                                     uint32_t type) const {
  auto it = items_.find(key_of(target, type));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

base::Result<Credential, Win32Error> MemoryCredentialStore::read(std::string_view target,
                                                                 uint32_t type) {
  ++calls_;
  // An injected error takes precedence over what is stored, and the call has already been counted.
  if (read_error) return base::unexpected(*read_error);
  auto found = get(target, type);
  if (!found) return base::unexpected(kErrorNotFound);
  return std::move(*found);
}

base::Result<void, Win32Error> MemoryCredentialStore::write(const Credential& credential) {
  ++calls_;
  if (write_error) return base::unexpected(*write_error);
  // A credential that the shared check rejects is not stored, and the check's error is returned
  // unchanged.
  if (auto checked = check_credential(credential); !checked) return checked;
  put(credential);
  return {};
}

base::Result<void, Win32Error> MemoryCredentialStore::remove(std::string_view target,
                                                             uint32_t type) {
  ++calls_;
  if (remove_error) return base::unexpected(*remove_error);
  // Removing an absent key reports not found rather than succeeding.
  if (items_.erase(key_of(target, type)) == 0) return base::unexpected(kErrorNotFound);
  return {};
}

}  // namespace platform
