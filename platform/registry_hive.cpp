/*
 * Holds registry keys and values and runs Win32-style registry calls over them. Hive keys each Key
 * by its ASCII-lowercased path, keeps the first-created spelling in Key::path, and round-trips
 * through JSON with data as lowercase hex. HiveRegistry checks a handle and its access in open_
 * under mutex_. It then hands a lambda to the subclass's read_hive or write_hive, which supplies
 * the hive. The empty path stands for the root: it opens, but holds no values.
 */
#include "platform/registry_hive.h"

#include <algorithm>

#include <boost/json.hpp>

#include "base/percent.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace platform::hive {
namespace {

namespace json = boost::json;

std::string hex_encode(const std::vector<uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Each byte becomes two lowercase digits, high nibble first, so 0xA5 gives "a5".
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // An odd length cannot make whole bytes, so "abc" is refused, and a single non-hex digit refuses
  // the whole text.
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = base::hex_value(text[i]), lo = base::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

HResult error(Win32Error e) { return hresult_from_win32(e); }

}  // namespace

Key* Hive::find_key(std::string_view path) {
  // The lookup uses the lowercased path, so "Software\App" and "SOFTWARE\app" find the same key.
  // The path is not normalised here, so "A\" misses the key "A".
  auto it = keys_.find(base::ascii_lower(path));
  return it == keys_.end() ? nullptr : &it->second;
}

const Key* Hive::find_key(std::string_view path) const {
  // The non-const lookup changes nothing, so the const overload reuses it.
  return const_cast<Hive*>(this)->find_key(path);
}

bool Hive::create_key(std::string_view path) {
  bool added = false;
  // The root itself (the empty path) always exists; every prefix ending before a "\" is a parent.
  for (std::size_t end = 0; end <= path.size(); ++end) {
    // Only a separator or the end closes a prefix, so "A\B\C" tries "A", "A\B" and "A\B\C" in
    // turn.
    if (end != path.size() && path[end] != '\\') continue;
    std::string_view prefix = path.substr(0, end);
    // A leading "\" yields an empty prefix, which is skipped rather than stored as a key.
    if (prefix.empty()) continue;
    // try_emplace leaves an existing key alone, so its first spelling and its values survive a
    // later create with other letter case.
    auto [it, inserted] = keys_.try_emplace(base::ascii_lower(prefix));
    if (inserted) {
      it->second.path = std::string(prefix);
      added = true;
    }
  }
  return added;
}

const Value* Hive::find_value(const Key& key, std::string_view name) {
  // The values are searched in order; set_value keeps one value per folded name, so at most one
  // can match.
  for (const Value& v : key.values)
    if (base::ascii_iequals(v.name, name)) return &v;
  return nullptr;
}

void Hive::set_value(Key& key, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  for (Value& v : key.values) {
    if (base::ascii_iequals(v.name, name)) {
      // A match keeps its stored name spelling; only the type and data change.
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  // A new name is appended, so values keep the order they were first set in.
  key.values.push_back(Value{std::string(name), type, std::move(data)});
}

bool Hive::delete_value(Key& key, std::string_view name) {
  auto it = std::find_if(key.values.begin(), key.values.end(),
                         [&](const Value& v) { return base::ascii_iequals(v.name, name); });
  if (it == key.values.end()) return false;
  key.values.erase(it);
  return true;
}

std::string Hive::to_json() const {
  json::array keys;
  // Keys come out sorted by folded path, as the map orders them, each written with its stored
  // spelling.
  for (const auto& [folded, key] : keys_) {
    json::array values;
    for (const Value& v : key.values) {
      // The type is written as a number and the data as hex, the form from_json reads back.
      values.push_back(json::object{{"name", v.name}, {"type", v.type}, {"data", hex_encode(v.data)}});
    }
    keys.push_back(json::object{{"path", key.path}, {"values", std::move(values)}});
  }
  return json::serialize(json::object{{"keys", std::move(keys)}});
}

std::optional<Hive> Hive::from_json(std::string_view text) {
  boost::system::error_code ec;
  // A parse error, a root that is not an object, or a missing "keys" array refuses the whole text;
  // no partial hive is returned.
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* keys = doc.as_object().if_contains("keys");
  if (!keys || !keys->is_array()) return std::nullopt;
  Hive hive;
  for (const json::value& k : keys->as_array()) {
    if (!k.is_object()) return std::nullopt;
    const json::value* path = k.as_object().if_contains("path");
    const json::value* values = k.as_object().if_contains("values");
    if (!path || !path->is_string() || !values || !values->is_array()) return std::nullopt;
    // Paths go through normalize_path, so a trailing "\" is dropped. An empty part, invalid UTF-8
    // or an empty path refuses the text.
    auto normalized = normalize_path(path->as_string());
    if (!normalized || normalized->empty()) return std::nullopt;
    // create_key also makes every parent, so a file listing only "A\B" yields both "A" and "A\B".
    // A path listed twice adds its values to the same key.
    hive.create_key(*normalized);
    Key& key = *hive.find_key(*normalized);
    for (const json::value& v : values->as_array()) {
      if (!v.is_object()) return std::nullopt;
      const json::object& o = v.as_object();
      const json::value* name = o.if_contains("name");
      const json::value* type = o.if_contains("type");
      const json::value* data = o.if_contains("data");
      // type only needs to be present here; its kind is checked just below.
      if (!name || !name->is_string() || !type || !data || !data->is_string()) return std::nullopt;
      auto bytes = hex_decode(data->as_string());
      // Any type that is not a non-negative integer, such as -1 or 2.5, becomes 2^32. The range
      // check then refuses it, along with anything above 0xFFFFFFFF.
      uint64_t t = type->is_uint64()                            ? type->as_uint64()
                   : type->is_int64() && type->as_int64() >= 0 ? uint64_t(type->as_int64())
                                                                : uint64_t(1) << 32;
      if (!bytes || t > 0xFFFFFFFFu) return std::nullopt;
      set_value(key, name->as_string(), static_cast<uint32_t>(t), std::move(*bytes));
    }
  }
  return hive;
}

std::optional<std::string> normalize_path(std::string_view subkey) {
  if (!base::is_valid_utf8(subkey)) return std::nullopt;
  // Only one trailing "\" is dropped. "A\" becomes "A", but "A\\" keeps a "\" at the end and then
  // fails on an empty last part.
  if (!subkey.empty() && subkey.back() == '\\') subkey.remove_suffix(1);
  // The empty path and a lone "\" both name the root.
  if (subkey.empty()) return std::string();
  std::size_t start = 0;
  // Each part between separators must be non-empty. A leading "\", as in "\A", fails at i = 0, and
  // two "\" in a row, as in "A\\B", fail at the second one.
  for (std::size_t i = 0; i <= subkey.size(); ++i) {
    if (i == subkey.size() || subkey[i] == '\\') {
      if (i == start) return std::nullopt;  // a leading "\" or "\\" inside
      start = i + 1;
    }
  }
  return std::string(subkey);
}

base::Result<RegKey, HResult> HiveRegistry::create_key(std::string_view subkey, uint32_t access) {
  auto path = normalize_path(subkey);
  // A malformed path is refused before the hive is touched.
  if (!path) return base::unexpected(error(kErrorInvalidParameter));
  // The writer answers whether any key was added. The handle is made only after the write has
  // succeeded.
  auto written = write_hive([&](Hive& hive) -> base::Result<bool, HResult> {
    return hive.create_key(*path);
  });
  if (!written) return base::unexpected(written.error());
  // The handle keeps the caller's normalised spelling, not the stored one.
  return add_handle(std::move(*path), access);
}

base::Result<RegKey, HResult> HiveRegistry::open_key(std::string_view subkey, uint32_t access) {
  auto path = normalize_path(subkey);
  if (!path) return base::unexpected(error(kErrorInvalidParameter));
  std::string stored_path;
  // The root needs no lookup and always opens.
  auto read = read_hive([&](const Hive& hive) -> base::Result<void, HResult> {
    if (path->empty()) return {};
    const Key* key = hive.find_key(*path);
    if (!key) return base::unexpected(error(kErrorFileNotFound));
    stored_path = key->path;
    return {};
  });
  if (!read) return base::unexpected(read.error());
  // Unlike create_key, the handle takes the key's stored spelling, so path_of reports the
  // first-created form.
  return add_handle(path->empty() ? std::string() : stored_path, access);
}

base::Result<RegValue, HResult> HiveRegistry::query_value(RegKey handle, std::string_view name) {
  // lookup checks that the handle is open and that its access includes KEY_QUERY_VALUE. A key
  // opened with only KEY_SET_VALUE therefore gets ERROR_ACCESS_DENIED.
  auto open = lookup(handle, kKeyQueryValue);
  if (!open) return base::unexpected(open.error());
  RegValue out;
  auto read = read_hive([&](const Hive& hive) -> base::Result<void, HResult> {
    if (open->path.empty()) return base::unexpected(error(kErrorFileNotFound));  // no root values
    const Key* key = hive.find_key(open->path);
    // The handle's path no longer names a key in the hive, which answers ERROR_KEY_DELETED rather
    // than ERROR_FILE_NOT_FOUND.
    if (!key) return base::unexpected(error(kErrorKeyDeleted));
    const Value* v = Hive::find_value(*key, name);
    if (!v) return base::unexpected(error(kErrorFileNotFound));
    out.type = v->type;
    // The data is copied out inside the reader, so nothing refers into the hive after read_hive
    // returns.
    out.data = v->data;
    return {};
  });
  if (!read) return base::unexpected(read.error());
  return out;
}

base::Result<void, HResult> HiveRegistry::set_value(RegKey handle, std::string_view name,
                                                    uint32_t type, std::span<const uint8_t> data) {
  auto open = lookup(handle, kKeySetValue);
  if (!open) return base::unexpected(open.error());
  // Value names must be UTF-8, and the root takes no values, so both are refused as invalid
  // parameters before any write.
  if (!base::is_valid_utf8(name) || open->path.empty())
    return base::unexpected(error(kErrorInvalidParameter));
  return write_hive([&](Hive& hive) -> base::Result<bool, HResult> {
    Key* key = hive.find_key(open->path);
    if (!key) return base::unexpected(error(kErrorKeyDeleted));
    // The span is copied into owned bytes before the hive stores it.
    Hive::set_value(*key, name, type, std::vector<uint8_t>(data.begin(), data.end()));
    return true;
  });
}

base::Result<void, HResult> HiveRegistry::delete_value(RegKey handle, std::string_view name) {
  auto open = lookup(handle, kKeySetValue);
  if (!open) return base::unexpected(open.error());
  return write_hive([&](Hive& hive) -> base::Result<bool, HResult> {
    // At the root, key stays null and the call answers ERROR_FILE_NOT_FOUND. A key that is gone
    // answers ERROR_KEY_DELETED. An existing key without the value also answers
    // ERROR_FILE_NOT_FOUND.
    Key* key = open->path.empty() ? nullptr : hive.find_key(open->path);
    if (!key && !open->path.empty()) return base::unexpected(error(kErrorKeyDeleted));
    if (!key || !Hive::delete_value(*key, name)) return base::unexpected(error(kErrorFileNotFound));
    return true;
  });
}

base::Result<void, HResult> HiveRegistry::close_key(RegKey handle) {
  std::lock_guard lock(mutex_);
  // erase answers how many entries it removed, so an unknown or already closed handle answers
  // ERROR_INVALID_HANDLE.
  if (open_.erase(handle.value) == 0) return base::unexpected(error(kErrorInvalidHandle));
  return {};
}

std::size_t HiveRegistry::open_key_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::optional<std::string> HiveRegistry::path_of(RegKey handle) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(handle.value);
  if (it == open_.end()) return std::nullopt;
  return it->second.path;
}

base::Result<HiveRegistry::OpenKey, HResult> HiveRegistry::lookup(RegKey handle,
                                                                  uint32_t needed) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(handle.value);
  if (it == open_.end()) return base::unexpected(error(kErrorInvalidHandle));
  // Every needed bit must be present. With access KEY_READ (0x20019) and need KEY_SET_VALUE (0x2),
  // the mask gives 0 and the call is denied.
  if ((it->second.access & needed) != needed) return base::unexpected(error(kErrorAccessDenied));
  // A copy of the entry is returned, so callers can use its path after mutex_ is released.
  return it->second;
}

RegKey HiveRegistry::add_handle(std::string path, uint32_t access) {
  std::lock_guard lock(mutex_);
  // Handles count up from 1 and are not reused, so 0 is never handed out.
  uint64_t id = next_handle_++;
  open_.emplace(id, OpenKey{std::move(path), access});
  return RegKey{id};
}

}  // namespace platform::hive
