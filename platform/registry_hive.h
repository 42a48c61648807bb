// The registry's keys and values held as data, and the handle and access-right rules of the
// Win32 registry calls over it. The per-user hive file of this system and the memory double
// both keep their keys in a Hive and differ only in where the hive lives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::hive {

struct Value {
  std::string name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

struct Key {
  std::string path;  // as first created
  std::vector<Value> values;
};

// Keys by full path; paths and value names compare without regard to ASCII letter case.
class Hive {
 public:
  Key* find_key(std::string_view path);
  const Key* find_key(std::string_view path) const;
  // Creates the key and every missing parent; answers whether anything was added.
  bool create_key(std::string_view path);

  static const Value* find_value(const Key& key, std::string_view name);
  static void set_value(Key& key, std::string_view name, uint32_t type, std::vector<uint8_t> data);
  // Answers whether there was such a value.
  static bool delete_value(Key& key, std::string_view name);

  std::string to_json() const;
  // Nothing when the text is not a hive written by to_json.
  static std::optional<Hive> from_json(std::string_view text);

 private:
  std::map<std::string, Key> keys_;  // by folded path
};

// A subkey path without its trailing "\"; nothing when a part is empty or the text is not UTF-8.
std::optional<std::string> normalize_path(std::string_view subkey);

// The Registry calls over a hive that a subclass loads and stores.
class HiveRegistry : public Registry {
 public:
  base::Result<RegKey, HResult> create_key(std::string_view subkey, uint32_t access) override;
  base::Result<RegKey, HResult> open_key(std::string_view subkey, uint32_t access) override;
  base::Result<RegValue, HResult> query_value(RegKey key, std::string_view name) override;
  base::Result<void, HResult> set_value(RegKey key, std::string_view name, uint32_t type,
                                        std::span<const uint8_t> data) override;
  base::Result<void, HResult> delete_value(RegKey key, std::string_view name) override;
  base::Result<void, HResult> close_key(RegKey key) override;

  std::size_t open_key_count() const;

 protected:
  using Reader = std::function<base::Result<void, HResult>(const Hive&)>;
  // Answers whether the hive changed; a failure leaves the stored hive as it was.
  using Writer = std::function<base::Result<bool, HResult>(Hive&)>;
  virtual base::Result<void, HResult> read_hive(const Reader& reader) = 0;
  virtual base::Result<void, HResult> write_hive(const Writer& writer) = 0;

  // The path of an open key, for subclasses that report on it.
  std::optional<std::string> path_of(RegKey key) const;

 private:
  struct OpenKey {
    std::string path;
    uint32_t access;
  };
  base::Result<OpenKey, HResult> lookup(RegKey key, uint32_t needed) const;
  RegKey add_handle(std::string path, uint32_t access);

  mutable std::mutex mutex_;
  std::map<uint64_t, OpenKey> open_;
  uint64_t next_handle_ = 1;
};

}  // namespace platform::hive
