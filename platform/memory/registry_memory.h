// An in-memory HKEY_CURRENT_USER with the same key, value and access rules as the real one,
// and injected failures per call and key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/registry_hive.h"

namespace platform {

class MemoryRegistry final : public hive::HiveRegistry {
 public:
  enum class Op { CreateKey, OpenKey, QueryValue, SetValue, DeleteValue, CloseKey };

  // Makes every later call `op` on `subkey` (any key when empty) fail with `code`.
  void fail(Op op, std::string subkey, HResult code);
  void clear_failures();

  // Direct access for tests, bypassing handles and failures.
  void put(std::string_view subkey, std::string_view name, uint32_t type,
           std::vector<uint8_t> data);
  std::optional<RegValue> get(std::string_view subkey, std::string_view name) const;
  bool has_key(std::string_view subkey) const;
  void add_key(std::string_view subkey);
  // Number of calls made through the Registry interface.
  int call_count() const { return calls_; }

  base::Result<RegKey, HResult> create_key(std::string_view subkey, uint32_t access) override;
  base::Result<RegKey, HResult> open_key(std::string_view subkey, uint32_t access) override;
  base::Result<RegValue, HResult> query_value(RegKey key, std::string_view name) override;
  base::Result<void, HResult> set_value(RegKey key, std::string_view name, uint32_t type,
                                        std::span<const uint8_t> data) override;
  base::Result<void, HResult> delete_value(RegKey key, std::string_view name) override;
  base::Result<void, HResult> close_key(RegKey key) override;

 protected:
  base::Result<void, HResult> read_hive(const Reader& reader) override;
  base::Result<void, HResult> write_hive(const Writer& writer) override;

 private:
  struct Failure {
    Op op;
    std::string subkey;
    HResult code;
  };
  std::optional<HResult> injected(Op op, std::string_view subkey);
  std::optional<HResult> injected(Op op, RegKey key);

  mutable std::mutex hive_mutex_;
  hive::Hive hive_;
  std::vector<Failure> failures_;
  int calls_ = 0;
};

}  // namespace platform
