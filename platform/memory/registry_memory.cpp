/*
 * Runs the HiveRegistry calls over a hive held in memory, with failures a test injects per
 * operation and key path. Each Registry override first asks injected, which counts the call and
 * answers the code of the first matching Failure. Only when nothing matches does the call pass on
 * to the base class. read_hive and write_hive hand the base class the hive under hive_mutex_. put,
 * get, has_key and add_key reach the same hive under that lock, skipping handles, access checks
 * and failures.
 */
#include "platform/memory/registry_memory.h"

#include "base/unicode.h"

namespace platform {

void MemoryRegistry::fail(Op op, std::string subkey, HResult code) {
  failures_.push_back(Failure{op, std::move(subkey), code});
}

void MemoryRegistry::clear_failures() { failures_.clear(); }

void MemoryRegistry::put(std::string_view subkey, std::string_view name, uint32_t type,
                         std::vector<uint8_t> data) {
  std::lock_guard lock(hive_mutex_);
  hive_.create_key(subkey);
  hive::Hive::set_value(*hive_.find_key(subkey), name, type, std::move(data));
}

std::optional<RegValue> MemoryRegistry::get(std::string_view subkey, std::string_view name) const {
  std::lock_guard lock(hive_mutex_);
  const hive::Key* key = hive_.find_key(subkey);
  if (!key) return std::nullopt;
  const hive::Value* v = hive::Hive::find_value(*key, name);
  if (!v) return std::nullopt;
  return RegValue{v->type, v->data};
}

bool MemoryRegistry::has_key(std::string_view subkey) const {
  std::lock_guard lock(hive_mutex_);
  return hive_.find_key(subkey) != nullptr;
}

void MemoryRegistry::add_key(std::string_view subkey) {
  std::lock_guard lock(hive_mutex_);
  hive_.create_key(subkey);
}

std::optional<HResult> MemoryRegistry::injected(Op op, std::string_view subkey) {
  // The count goes up before matching, so calls that fail by injection are counted too.
  ++calls_;
  // Failures are tried in the order they were added, so of two rules for the same op and key the
  // earlier code wins. An empty subkey matches any path; others compare ASCII case-insensitively
  // with the path exactly as given.
  for (const Failure& f : failures_) {
    if (f.op == op && (f.subkey.empty() || base::ascii_iequals(f.subkey, subkey))) return f.code;
  }
  return std::nullopt;
}

std::optional<HResult> MemoryRegistry::injected(Op op, RegKey key) {
  // Handle calls match on the path the handle was opened with. An unknown handle matches as the
  // empty path, as a root handle does, so only rules with an empty subkey catch it.
  return injected(op, path_of(key).value_or(std::string()));
}

base::Result<RegKey, HResult> MemoryRegistry::create_key(std::string_view subkey,
                                                         uint32_t access) {
  if (auto e = injected(Op::CreateKey, subkey)) return base::unexpected(*e);
  return HiveRegistry::create_key(subkey, access);
}

base::Result<RegKey, HResult> MemoryRegistry::open_key(std::string_view subkey, uint32_t access) {
  if (auto e = injected(Op::OpenKey, subkey)) return base::unexpected(*e);
  return HiveRegistry::open_key(subkey, access);
}

base::Result<RegValue, HResult> MemoryRegistry::query_value(RegKey key, std::string_view name) {
  if (auto e = injected(Op::QueryValue, key)) return base::unexpected(*e);
  return HiveRegistry::query_value(key, name);
}

base::Result<void, HResult> MemoryRegistry::set_value(RegKey key, std::string_view name,
                                                      uint32_t type,
                                                      std::span<const uint8_t> data) {
  if (auto e = injected(Op::SetValue, key)) return base::unexpected(*e);
  return HiveRegistry::set_value(key, name, type, data);
}

base::Result<void, HResult> MemoryRegistry::delete_value(RegKey key, std::string_view name) {
  if (auto e = injected(Op::DeleteValue, key)) return base::unexpected(*e);
  return HiveRegistry::delete_value(key, name);
}

base::Result<void, HResult> MemoryRegistry::close_key(RegKey key) {
  if (auto e = injected(Op::CloseKey, key)) return base::unexpected(*e);
  return HiveRegistry::close_key(key);
}

base::Result<void, HResult> MemoryRegistry::read_hive(const Reader& reader) {
  std::lock_guard lock(hive_mutex_);
  return reader(hive_);
}

base::Result<void, HResult> MemoryRegistry::write_hive(const Writer& writer) {
  std::lock_guard lock(hive_mutex_);
  // The writer works on a copy, which replaces hive_ only when the writer succeeds, so a failing
  // writer leaves the hive as it was. The copy is kept whether the writer answers changed or
  // unchanged.
  hive::Hive copy = hive_;
  auto changed = writer(copy);
  if (!changed) return base::unexpected(changed.error());
  hive_ = std::move(copy);
  return {};
}

}  // namespace platform
