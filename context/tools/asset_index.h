// The layout of the generated index of the embedded asset table. The build tool writes one
// definition of kEmbeddedIndex; context/assets.cpp reads it. Nothing else should include this.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace context::asset_index {

struct File {
  std::string_view key;
  std::uint64_t offset;  // of its Brotli stream inside the blob
  std::uint64_t stored_size;
  std::uint64_t unpacked_size;
};

struct Page {
  std::string_view key;
  std::span<const std::string_view> inline_hashes;
};

struct Index {
  std::span<const File> files;  // in byte order of the keys
  std::span<const std::string_view> script_hashes;
  std::span<const Page> pages;
  const unsigned char* blob_begin;
  const unsigned char* blob_end;
};

extern const Index kEmbeddedIndex;

}  // namespace context::asset_index
