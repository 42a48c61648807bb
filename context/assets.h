// The embedded web assets: the files of the page folder compiled into the program as Brotli
// streams under their path keys ("/index.html", "/assets/main.js"), with the script hashes that
// the page's content security policy receives.
//
// The table is read-only after construction; every method may be called from any thread at the
// same time. Each lookup decompresses afresh into its own buffer; nothing is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace context {

// A content-security-policy source that allows one script or style by its digest.
struct ScriptHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string text;  // "'sha256-" + Base64 of the SHA-256 digest + "'": 53 characters

  friend bool operator==(const ScriptHash&, const ScriptHash&) = default;
};

enum class AssetError {
  NotFound,  // no entry has exactly this key
  Corrupt,   // the entry's bytes are not one complete Brotli stream of its recorded length
};

// One entry as stored: its key and its Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::string_view stored;
  // The length of the file; absent only in tables built from fixtures that do not state it.
  std::optional<std::uint64_t> unpacked_size;
};

class AssetTable {
 public:
  struct FixtureEntry {
    std::string key;
    std::string stored;
    std::optional<std::uint64_t> unpacked_size;
  };
  using PageHashes = std::pair<std::string, std::vector<ScriptHash>>;

  // An empty table.
  AssetTable() = default;
  // A table from given data (tests, tools). Keys must be distinct.
  AssetTable(std::vector<FixtureEntry> entries, std::vector<ScriptHash> script_hashes,
             std::vector<PageHashes> inline_hashes);

  // The page folder compiled into this program.
  static AssetTable embedded();

  // The file whose key equals `key` byte for byte, decompressed into a new buffer. Nothing when
  // no key matches or the stored stream is corrupt; `error`, when given, then tells which.
  std::optional<std::string> asset_get(std::string_view key, AssetError* error = nullptr) const;

  // Every entry with its stored (compressed) bytes, in byte order of the keys.
  std::span<const AssetEntry> asset_iter() const { return entries_; }

  // The script hashes (the entry page's scripts first, then the others in key order), followed
  // by the hashes of the inline scripts of the page `page_key`, if it has any.
  std::vector<ScriptHash> asset_csp_hashes(std::string_view page_key) const;

 private:
  struct Storage;

  std::shared_ptr<const Storage> storage_;  // owns what the views below point into, if anything
  std::vector<AssetEntry> entries_;         // sorted by key
  std::vector<ScriptHash> script_hashes_;
  std::vector<PageHashes> inline_hashes_;   // sorted by page key
};

}  // namespace context
