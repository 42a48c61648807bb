// An in-memory credential store with injected failures and direct access to what it holds
// (so a test can plant a blob of odd length, or check the exact fields a write stored).
#pragma once

#include <map>
#include <optional>
#include <utility>

#include "platform/credentials.h"

namespace platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<Win32Error> read_error, write_error, remove_error;

  // Stores without the write checks.
  void put(Credential credential);
  std::optional<Credential> get(std::string_view target_name,
                                uint32_t type = kCredTypeGeneric) const;
  std::size_t size() const { return items_.size(); }
  int call_count() const { return calls_; }

  base::Result<Credential, Win32Error> read(std::string_view target_name, uint32_t type) override;
  base::Result<void, Win32Error> write(const Credential& credential) override;
  base::Result<void, Win32Error> remove(std::string_view target_name, uint32_t type) override;

 private:
  using Key = std::pair<uint32_t, std::string>;  // type, folded target name
  static Key key_of(std::string_view target_name, uint32_t type);

  std::map<Key, Credential> items_;
  int calls_ = 0;
};

}  // namespace platform
