// The build step that turns the page folder into the embedded asset table: every file compressed
// on its own into one Brotli stream under its key, plus the script hashes the page's content
// security policy needs. Runs on the build machine only.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace context::pack {

// The page whose module scripts lead the list of script hashes.
inline constexpr std::string_view kEntryPage = "/index.html";

struct PageFile {
  std::string key;    // "/" + the path inside the folder, "/" separators
  std::string bytes;  // the file as it is
};

struct PackedFile {
  std::string key;
  std::string stored;  // one complete Brotli stream of the file
  std::uint64_t unpacked_size = 0;
};

struct Pack {
  std::vector<PackedFile> files;  // in byte order of the keys
  // One "'sha256-...'" source per ".js" file: the scripts the entry page loads by src, in
  // document order, then every other script in key order.
  std::vector<std::string> script_hashes;
  // For every ".html" page, in key order: the hashes of its inline scripts (often none).
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_hashes;
};

// Every regular file below `folder`. Fails on a name that is not UTF-8 or holds a control
// character or a backslash (no URL could reach it), on a link to anything but a file, on a
// socket or pipe, and on a read error.
base::Result<std::vector<PageFile>, std::string> read_page_folder(const std::filesystem::path& folder);

// "'sha256-" + Base64 of the SHA-256 digest + "'": a content-security-policy hash source.
std::string csp_sha256(std::string_view bytes);

// What an HTML document's script elements hold, in document order.
struct ScriptElements {
  std::vector<std::string> sources;  // src attributes as written
  std::vector<std::string> inline_texts;  // the text of each script element without src
};
ScriptElements scan_scripts(std::string_view html);

// The key a reference of the page `page_key` names ("./assets/a.js" from "/index.html" gives
// "/assets/a.js"); nothing for a reference to another origin or scheme.
std::optional<std::string> resolve_reference(std::string_view page_key, std::string_view reference);

// Compresses and hashes. Fails on two files with one key, and when a page loads a script of its
// own origin that is not among the files (the page would be broken).
base::Result<Pack, std::string> build_pack(std::vector<PageFile> files);

// The three generated files: the blob of all streams, an assembler source that pulls the blob
// in by path, and the C++ index of the table.
std::string blob_of(const Pack& pack);
std::string assembly_for(const std::filesystem::path& blob_path);
std::string index_source_for(const Pack& pack);

}  // namespace context::pack
