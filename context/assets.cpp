/*
 * Implements the asset table as views of (key, Brotli stream, recorded length), kept sorted by
 * key. The views point either into data compiled into the executable or into strings owned by a
 * shared Storage block. Each lookup binary-searches the views and decompresses the match into a
 * fresh string. Construction from fixtures sorts the views and rejects duplicate keys, while the
 * embedded index must already arrive in key order. Per-page inline script hashes are sorted by
 * page key so that asset_csp_hashes can search them the same way.
 */
#include "context/assets.h"

#include "base/result.h"
#include "context/tools/asset_index.h"

#include <brotli/decode.h>

#include <algorithm>

namespace context {

// Owns the fixture strings that the views in entries_ point into. It is shared so that copies of a
// table keep those views valid, and the vector is never changed once the views are taken.
struct AssetTable::Storage {
  std::vector<FixtureEntry> entries;
};

namespace {

bool key_less(const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }

// The whole stream decoded, or nothing when it is not exactly one complete Brotli stream (of
// `expected` bytes, when that is known).
std::optional<std::string> decompress(std::string_view stored, std::optional<std::uint64_t> expected) {
  // The unique_ptr releases the decoder state on every return below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) base::fail_fast("out of memory for a Brotli decoder");

  // With the length known, one spare byte shows a stream that holds more than it should without
  // decoding all of it; otherwise the stored length is the first guess and the buffer grows.
  std::string out;
  // For a recorded length of 1000 the buffer holds 1001 bytes. A stream that decodes to 1001 bytes
  // or more either fills the buffer and asks for more output, or succeeds with 1001 bytes; the
  // switch below rejects both.
  out.resize(expected ? std::size_t(*expected) + 1 : std::max<std::size_t>(stored.size(), 64));
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  std::size_t produced = 0;
  while (true) {
    // Recomputed on each pass because the resize below may move the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    std::size_t available_out = out.size() - produced;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out counts the space still free, so this is the total written over all passes, not
    // just this one.
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        if (expected && produced != *expected) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (expected) return std::nullopt;  // longer than recorded
        // Reached only without a recorded length; doubling keeps the number of passes logarithmic
        // in the output size.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short: all input is already given
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

AssetTable::AssetTable(std::vector<FixtureEntry> entries, std::vector<ScriptHash> script_hashes,
                       std::vector<PageHashes> inline_hashes)
    : script_hashes_(std::move(script_hashes)), inline_hashes_(std::move(inline_hashes)) {
  auto storage = std::make_shared<Storage>(Storage{std::move(entries)});
  // The views are taken from the Storage's own strings before the shared pointer moves into
  // storage_. That move transfers ownership only, so the views stay valid.
  for (const FixtureEntry& e : storage->entries) entries_.push_back({e.key, e.stored, e.unpacked_size});
  storage_ = std::move(storage);
  // Sorting reorders only the views, and once sorted any duplicate keys sit next to each other for
  // the check below.
  std::sort(entries_.begin(), entries_.end(), key_less);
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].key == entries_[i - 1].key) base::fail_fast("asset table: a key appears twice");
  }
  std::sort(inline_hashes_.begin(), inline_hashes_.end(),
            [](const PageHashes& a, const PageHashes& b) { return a.first < b.first; });
}

AssetTable AssetTable::embedded() {
  const asset_index::Index& index = asset_index::kEmbeddedIndex;
  const std::uint64_t blob_size = std::uint64_t(index.blob_end - index.blob_begin);
  const char* blob = reinterpret_cast<const char*>(index.blob_begin);

  AssetTable table;
  for (const asset_index::File& file : index.files) {
    // Ordered so nothing can wrap: the offset is checked against the blob size first, so the
    // subtraction stays in range. With a 100-byte blob, offset 90 and stored size 20 fail because
    // 20 > 10.
    if (file.offset > blob_size || file.stored_size > blob_size - file.offset) {
      base::fail_fast("asset table: an entry lies outside the embedded data");
    }
    table.entries_.push_back({file.key, std::string_view(blob + file.offset, file.stored_size),
                              file.unpacked_size});
  }
  // Checked rather than sorted, because asset_get's binary search depends on key order.
  if (!std::is_sorted(table.entries_.begin(), table.entries_.end(), key_less)) {
    base::fail_fast("asset table: the embedded index is not in key order");
  }
  for (std::string_view text : index.script_hashes) {
    // Every hash from the embedded index is recorded as Kind::Script.
    table.script_hashes_.push_back({ScriptHash::Kind::Script, std::string(text)});
  }
  for (const asset_index::Page& page : index.pages) {
    std::vector<ScriptHash> hashes;
    for (std::string_view text : page.inline_hashes) {
      hashes.push_back({ScriptHash::Kind::Script, std::string(text)});
    }
    table.inline_hashes_.emplace_back(std::string(page.key), std::move(hashes));
  }
  std::sort(table.inline_hashes_.begin(), table.inline_hashes_.end(),
            [](const PageHashes& a, const PageHashes& b) { return a.first < b.first; });
  return table;
}

std::optional<std::string> AssetTable::asset_get(std::string_view key, AssetError* error) const {
  // Binary search in byte order of keys. The match must be exact, so "/index.htm" does not find
  // "/index.html".
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) {
    if (error) *error = AssetError::NotFound;
    return std::nullopt;
  }
  // The recorded length, when present, lets decompress reject a stream that decodes to any other
  // length.
  std::optional<std::string> bytes = decompress(it->stored, it->unpacked_size);
  if (!bytes && error) *error = AssetError::Corrupt;
  return bytes;
}

std::vector<ScriptHash> AssetTable::asset_csp_hashes(std::string_view page_key) const {
  // Starts from a copy of the table-wide hashes, so appending the page's own leaves the table
  // unchanged.
  std::vector<ScriptHash> hashes = script_hashes_;
  auto it = std::lower_bound(inline_hashes_.begin(), inline_hashes_.end(), page_key,
                             [](const PageHashes& p, std::string_view k) { return p.first < k; });
  if (it != inline_hashes_.end() && it->first == page_key) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

}  // namespace context
