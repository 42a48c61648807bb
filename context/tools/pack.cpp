#include "context/tools/pack.h"

#include "base/base64.h"
#include "base/percent.h"
#include "base/utf8.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace context::pack {
namespace {

namespace fs = std::filesystem;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Why a file name cannot become a key, or nothing when it can.
std::optional<std::string> key_problem(std::string_view name) {
  if (!base::is_valid_utf8(name)) return "is not UTF-8";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "holds a control character";
    if (c == '\\') return "holds a backslash";
  }
  return std::nullopt;
}

base::Result<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::unexpected("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::unexpected("cannot read " + path.string());
  return bytes;
}

base::Result<std::string, std::string> compress(std::string_view bytes) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!encoder) return base::unexpected(std::string("cannot create a Brotli encoder"));
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, BROTLI_MAX_WINDOW_BITS);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                            std::uint32_t(std::min<std::size_t>(bytes.size(), 1u << 30)));

  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t available_in = bytes.size();
  std::array<std::uint8_t, 64 * 1024> chunk;
  while (true) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, &next_out, nullptr)) {
      return base::unexpected(std::string("Brotli compression failed"));
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (BrotliEncoderIsFinished(encoder.get())) break;
  }
  return out;
}

// The raw-text elements of HTML: their content is not markup, so a "<script" inside is text.
bool is_raw_text(std::string_view name) {
  static constexpr std::string_view kNames[] = {"script",  "style",    "textarea", "title",
                                                "xmp",     "iframe",   "noembed",  "noframes",
                                                "noscript"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Where the end tag "</name" of a raw-text element starts, or npos.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    std::size_t after = at + 2 + name.size();
    if (iequals_at(html, at + 2, name) &&
        (after == html.size() || is_html_space(html[after]) || html[after] == '/' ||
         html[after] == '>')) {
      return at;
    }
  }
  return std::string_view::npos;
}

struct Tag {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // names in lower case
  std::size_t end = 0;  // just after the closing ">"
};

// Parses the start tag whose name begins at `at` (just after "<").
Tag parse_start_tag(std::string_view html, std::size_t at) {
  Tag tag;
  std::size_t i = at;
  while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>') {
    tag.name += lower(html[i++]);
  }
  while (i < html.size()) {
    while (i < html.size() && (is_html_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      ++i;
      break;
    }
    std::string name;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' &&
           (html[i] != '=' || name.empty())) {
      name += lower(html[i++]);
    }
    while (i < html.size() && is_html_space(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        std::size_t close = html.find(quote, i);
        if (close == std::string_view::npos) close = html.size();
        value = std::string(html.substr(i, close - i));
        i = std::min(close + 1, html.size());
      } else {
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') value += html[i++];
      }
    }
    // As in HTML, the first of two attributes with one name counts.
    bool seen = std::any_of(tag.attributes.begin(), tag.attributes.end(),
                            [&](const auto& a) { return a.first == name; });
    if (!seen) tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  tag.end = i;
  return tag;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_dot_segment(std::string_view s, bool two) {
  std::string decoded = base::percent_decode(s);
  return two ? decoded == ".." : decoded == ".";
}

}  // namespace

base::Result<std::vector<PageFile>, std::string> read_page_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return base::unexpected("the page folder " + folder.string() + " is not a folder");
  }
  std::vector<PageFile> files;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    // Lexically: a linked file keeps its own name as its key.
    std::string relative = path.lexically_relative(folder).generic_string();
    if (auto problem = key_problem(relative)) {
      return base::unexpected("the name " + path.string() + " " + *problem);
    }
    if (entry.is_symlink(ec)) {
      // A linked folder would not be walked, so its files would silently be missing.
      if (!entry.is_regular_file(ec)) {
        return base::unexpected(path.string() + " is a link to something other than a file");
      }
    } else if (entry.is_directory(ec)) {
      continue;
    } else if (!entry.is_regular_file(ec)) {
      return base::unexpected(path.string() + " is neither a file nor a folder");
    }
    auto bytes = read_file(path);
    if (!bytes) return base::unexpected(bytes.error());
    files.push_back({"/" + relative, std::move(*bytes)});
  }
  if (ec) return base::unexpected("cannot list " + folder.string() + ": " + ec.message());
  return files;
}

std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    base::fail_fast("SHA-256 is not available");
  }
  return "'sha256-" +
         base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length)) +
         "'";
}

ScriptElements scan_scripts(std::string_view html) {
  ScriptElements found;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?' || html[i + 1] == '/')) {
      std::size_t close = html.find('>', i + 1);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (i + 1 >= html.size() || !is_ascii_alpha(html[i + 1])) {
      ++i;  // a lone "<" is text
      continue;
    }
    Tag tag = parse_start_tag(html, i + 1);
    i = tag.end;
    if (!is_raw_text(tag.name)) continue;
    std::size_t close = find_end_tag(html, i, tag.name);
    std::string_view content = html.substr(i, (close == std::string_view::npos ? html.size() : close) - i);
    if (tag.name == "script") {
      auto src = std::find_if(tag.attributes.begin(), tag.attributes.end(),
                              [](const auto& a) { return a.first == "src"; });
      if (src != tag.attributes.end()) {
        found.sources.push_back(src->second);
      } else {
        found.inline_texts.emplace_back(content);
      }
    }
    if (close == std::string_view::npos) break;
    std::size_t gt = html.find('>', close);
    i = gt == std::string_view::npos ? html.size() : gt + 1;
  }
  return found;
}

std::optional<std::string> resolve_reference(std::string_view page_key, std::string_view reference) {
  // The URL parser's clean-up: outer spaces go, tabs and newlines inside are dropped, and for
  // an http origin a backslash is a slash.
  std::string ref;
  for (char c : reference) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    ref += c == '\\' ? '/' : c;
  }
  auto first = ref.find_first_not_of(" \f");
  ref = first == std::string::npos ? "" : ref.substr(first, ref.find_last_not_of(" \f") - first + 1);
  ref = ref.substr(0, ref.find('#'));
  ref = ref.substr(0, ref.find('?'));

  std::size_t colon = ref.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_alpha(ref[0]) &&
      ref.find('/') > colon &&
      std::all_of(ref.begin(), ref.begin() + colon, [](char c) {
        return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;  // another scheme
  }
  if (ref.starts_with("//")) return std::nullopt;  // another host

  std::string path;
  if (ref.empty()) {
    path = std::string(page_key);
  } else if (ref[0] == '/') {
    path = ref;
  } else {
    path = std::string(page_key.substr(0, page_key.rfind('/') + 1)) + ref;
  }

  // Dot segments as the URL parser removes them; a trailing one leaves a folder path.
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = std::string_view(path).substr(start, slash - start);
    bool last = slash == std::string::npos;
    if (is_dot_segment(segment, true)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot_segment(segment, false)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(base::percent_decode(segment));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string key;
  for (const auto& s : segments) key += "/" + s;
  return key.empty() ? "/" : key;
}

base::Result<Pack, std::string> build_pack(std::vector<PageFile> files) {
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].key == files[i - 1].key) return base::unexpected("two files with the key " + files[i].key);
  }
  auto find = [&](std::string_view key) -> const PageFile* {
    auto it = std::lower_bound(files.begin(), files.end(), key,
                               [](const PageFile& f, std::string_view k) { return f.key < k; });
    return it != files.end() && it->key == key ? &*it : nullptr;
  };

  Pack pack;
  std::vector<std::string> entry_scripts;
  for (const PageFile& file : files) {
    if (!file.key.ends_with(".html")) continue;
    ScriptElements scripts = scan_scripts(file.bytes);
    for (const std::string& src : scripts.sources) {
      std::optional<std::string> key = resolve_reference(file.key, src);
      if (!key) continue;  // another origin: the policy decides, not the table
      if (!find(*key)) {
        return base::unexpected(file.key + " loads the script \"" + src + "\", which is not in the page folder");
      }
      bool listed = std::find(entry_scripts.begin(), entry_scripts.end(), *key) != entry_scripts.end();
      if (file.key == kEntryPage && key->ends_with(".js") && !listed) entry_scripts.push_back(*key);
    }
    std::vector<std::string> hashes;
    for (const std::string& text : scripts.inline_texts) {
      std::string hash = csp_sha256(text);
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(std::move(hash));
    }
    pack.inline_hashes.emplace_back(file.key, std::move(hashes));
  }

  for (const std::string& key : entry_scripts) pack.script_hashes.push_back(csp_sha256(find(key)->bytes));
  for (const PageFile& file : files) {
    if (!file.key.ends_with(".js")) continue;
    if (std::find(entry_scripts.begin(), entry_scripts.end(), file.key) != entry_scripts.end()) continue;
    pack.script_hashes.push_back(csp_sha256(file.bytes));
  }

  for (PageFile& file : files) {
    auto stored = compress(file.bytes);
    if (!stored) return base::unexpected(file.key + ": " + stored.error());
    pack.files.push_back({std::move(file.key), std::move(*stored), file.bytes.size()});
  }
  return pack;
}

std::string blob_of(const Pack& pack) {
  std::string blob;
  for (const PackedFile& file : pack.files) blob += file.stored;
  return blob;
}

std::string assembly_for(const fs::path& blob_path) {
  std::string quoted;
  for (char c : fs::absolute(blob_path).generic_string()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // ELF and PE/COFF differ only in the section and the symbol metadata; x86-64 symbols carry
  // no leading underscore on either.
  return "/* Generated by pelm_asset_pack from the page folder. Do not edit. */\n"
         "#ifdef _WIN32\n"
         "  .section .rdata,\"dr\"\n"
         "#else\n"
         "  .section .rodata\n"
         "#endif\n"
         "  .balign 16\n"
         "  .globl pelm_asset_blob_start\n"
         "  .globl pelm_asset_blob_end\n"
         "#ifndef _WIN32\n"
         "  .hidden pelm_asset_blob_start\n"
         "  .hidden pelm_asset_blob_end\n"
         "  .type pelm_asset_blob_start, @object\n"
         "  .type pelm_asset_blob_end, @object\n"
         "#endif\n"
         "pelm_asset_blob_start:\n"
         "  .incbin \"" + quoted + "\"\n"
         "pelm_asset_blob_end:\n"
         "#ifndef _WIN32\n"
         "  .size pelm_asset_blob_start, pelm_asset_blob_end - pelm_asset_blob_start\n"
         "  /* No executable stack for the program because of this object. */\n"
         "  .section .note.GNU-stack,\"\",@progbits\n"
         "#endif\n";
}

namespace {

// A C++ string_view expression holding exactly these bytes.
std::string literal(std::string_view bytes) {
  static constexpr char kOctal[] = "01234567";
  std::string out = "std::string_view(\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += char(c);
    } else {
      // Three octal digits always end the escape, whatever follows.
      out += '\\';
      out += kOctal[(c >> 6) & 7];
      out += kOctal[(c >> 3) & 7];
      out += kOctal[c & 7];
    }
  }
  return out + "\", " + std::to_string(bytes.size()) + ")";
}

std::string array_of(std::string_view type, std::string_view name, const std::vector<std::string>& rows) {
  std::string out = "constexpr std::array<" + std::string(type) + ", " + std::to_string(rows.size()) +
                    "> " + std::string(name);
  if (rows.empty()) return out + "{};\n";
  out += "{{\n";
  for (const std::string& row : rows) out += "    " + row + ",\n";
  return out + "}};\n";
}

}  // namespace

std::string index_source_for(const Pack& pack) {
  std::vector<std::string> files;
  std::uint64_t offset = 0;
  for (const PackedFile& file : pack.files) {
    files.push_back("File{" + literal(file.key) + ", " + std::to_string(offset) + "ULL, " +
                    std::to_string(file.stored.size()) + "ULL, " + std::to_string(file.unpacked_size) +
                    "ULL}");
    offset += file.stored.size();
  }
  std::vector<std::string> scripts;
  for (const std::string& hash : pack.script_hashes) scripts.push_back(literal(hash));

  std::string lists;
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < pack.inline_hashes.size(); ++i) {
    const auto& [page, hashes] = pack.inline_hashes[i];
    std::vector<std::string> rows;
    for (const std::string& hash : hashes) rows.push_back(literal(hash));
    std::string name = "kInline" + std::to_string(i);
    lists += array_of("std::string_view", name, rows);
    pages.push_back("Page{" + literal(page) + ", " + name + "}");
  }

  return "// Generated by pelm_asset_pack from the page folder. Do not edit.\n"
         "#include \"context/tools/asset_index.h\"\n\n"
         "#include <array>\n\n"
         "extern \"C\" const unsigned char pelm_asset_blob_start[];\n"
         "extern \"C\" const unsigned char pelm_asset_blob_end[];\n\n"
         "namespace context::asset_index {\n"
         "namespace {\n" +
         array_of("File", "kFiles", files) + array_of("std::string_view", "kScriptHashes", scripts) +
         lists + array_of("Page", "kPages", pages) +
         "}  // namespace\n\n"
         "constinit const Index kEmbeddedIndex{kFiles, kScriptHashes, kPages, pelm_asset_blob_start,\n"
         "                                     pelm_asset_blob_end};\n\n"
         "}  // namespace context::asset_index\n";
}

}  // namespace context::pack
