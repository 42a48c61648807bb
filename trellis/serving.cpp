/*
 * Answers a request path from an asset source: asset_key normalizes the path, serve_asset tries a
 * fixed list of fallback keys, media_type picks the content type, and HTML answers get a fresh
 * nonce and a Content-Security-Policy. The policy text is parsed into directives, extended with
 * script hashes and the nonce, and serialized again. All helpers work on values passed in and keep
 * no state between calls.
 */
#include "trellis/serving.h"

#include "base/percent.h"
#include "trellis/random.h"

#include <array>
#include <cstring>

namespace trellis {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ASCII only: adding 32 maps 'A'..'Z' to 'a'..'z', and every other byte is left as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The size check comes first, so memcmp never reads past the end of a short buffer; at is the byte
// offset where the signature must start.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The leading bytes are compared against fixed signatures in this order, and the first match wins;
// RIFF containers are told apart by four more bytes at offset 8. Returns nullptr when nothing
// matches, including for an empty buffer.
const char* sniff(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts(b, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, 0, "GIF87a"sv) || starts(b, 0, "GIF89a"sv)) return "image/gif";
  if (starts(b, 0, "RIFF"sv) && starts(b, 8, "WEBP"sv)) return "image/webp";
  if (starts(b, 0, "RIFF"sv) && starts(b, 8, "WAVE"sv)) return "audio/wav";
  if (starts(b, 0, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts(b, 0, "wOFF"sv)) return "font/woff";
  if (starts(b, 0, "wOF2"sv)) return "font/woff2";
  if (starts(b, 0, "\x00\x01\x00\x00"sv) || starts(b, 0, "true"sv)) return "font/ttf";
  if (starts(b, 0, "OTTO"sv)) return "font/otf";
  if (starts(b, 0, "OggS"sv)) return "audio/ogg";
  if (starts(b, 0, "ID3"sv) || (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)) {
    return "audio/mpeg";
  }
  return nullptr;
}

struct Directive {
  std::string name;  // lower case
  std::vector<std::string> sources;
};

// The loop runs while i <= size, so the text after the last ';' is parsed too; "a x; b" gives a
// with x and b with no sources. An empty or blank part yields no directive. Repeated names are all
// kept, and find returns the first.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  std::size_t i = 0;
  while (i <= csp.size()) {
    std::size_t end = csp.find(';', i);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view part = csp.substr(i, end - i);
    Directive d;
    std::size_t j = 0;
    while (j < part.size()) {
      while (j < part.size() && is_space(part[j])) ++j;
      std::size_t k = j;
      while (k < part.size() && !is_space(part[k])) ++k;
      // The first token becomes the lowercased name; later tokens are kept as written.
      if (k > j) {
        if (d.name.empty()) {
          d.name = lower(part.substr(j, k - j));
        } else {
          d.sources.emplace_back(part.substr(j, k - j));
        }
      }
      j = k;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    i = end + 1;
  }
  return out;
}

Directive* find(std::vector<Directive>& ds, std::string_view name) {
  for (auto& d : ds) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

bool allows_unsafe_inline(const Directive& d) {
  for (const auto& s : d.sources) {
    if (lower(s) == "'unsafe-inline'") return true;
  }
  return false;
}

// Adds sources to a directive, forming it from default-src when it is missing. Nothing is added
// when neither exists (nothing is restricted then) or when the directive allows 'unsafe-inline':
// a hash or nonce beside it would switch that allowance off and break the page's inline code.
void extend(std::vector<Directive>& ds, std::string_view name,
            const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  Directive* d = find(ds, name);
  if (!d) {
    Directive* fallback = find(ds, "default-src");
    if (!fallback) return;
    // The fallback's sources are copied before push_back, which may reallocate and move the
    // directive the pointer refers to.
    Directive made{std::string(name), fallback->sources};
    ds.push_back(std::move(made));
    d = &ds.back();
  }
  if (allows_unsafe_inline(*d)) return;
  for (const auto& s : sources) {
    // Example: default-src 'none' plus a nonce gives script-src 'none' 'nonce-n', and the erase
    // below then leaves only 'nonce-n'.
    if (lower(s) == "'none'") continue;
    d->sources.push_back(s);
  }
  // 'none' cannot stand beside other sources.
  if (d->sources.size() > 1) {
    std::erase_if(d->sources, [](const std::string& s) { return lower(s) == "'none'"; });
  }
}

std::string serialize(const std::vector<Directive>& ds) {
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out.append(" ").append(s);
  }
  return out;
}

}  // namespace

std::string asset_key(std::string_view path) {
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the key.
  std::size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string key = base::percent_decode(path);
  if (key.empty() || key == "/") return "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

std::string media_type(std::string_view key, std::span<const std::uint8_t> bytes) {
  // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole key is the name.
  std::string_view name = key.substr(key.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain; charset=utf-8";
  // Sniffed bytes take precedence over the .svg extension, so an .svg file that starts like a PNG
  // is served as image/png.
  if (const char* sniffed = sniff(bytes)) return sniffed;
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::string compose_csp(std::string_view csp, const std::vector<std::string>& hashes,
                        std::string_view nonce) {
  std::vector<Directive> ds = parse_policy(csp);
  std::vector<std::string> script = hashes;
  std::vector<std::string> style;
  // An empty nonce leaves style empty, and extend then leaves style-src unchanged.
  if (!nonce.empty()) {
    std::string n = "'nonce-" + std::string(nonce) + "'";
    script.push_back(n);
    style.push_back(n);
  }
  extend(ds, "script-src", script);
  extend(ds, "style-src", style);
  return serialize(ds);
}

std::string csp_with_connect_source(std::string_view csp, std::string_view source) {
  std::vector<Directive> ds = parse_policy(csp);
  extend(ds, "connect-src", {std::string(source)});
  return serialize(ds);
}

ServedAsset serve_asset(const AssetSource& assets, std::string_view csp, std::string_view path) {
  ServedAsset out;
  std::string key = asset_key(path);
  // The first key the source holds wins, and "/index.html" is the last fallback for any path.
  const std::array<std::string, 4> tries = {key, key + ".html", key + "/index.html",
                                            "/index.html"};
  for (const auto& k : tries) {
    if (auto bytes = assets.get(k)) {
      out.key = k;
      out.body = std::move(*bytes);
      break;
    }
  }
  if (out.key.empty()) {
    out.status = 404;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "not found";
    out.headers.emplace_back("Content-Type", out.content_type);
    return out;
  }
  out.content_type =
      media_type(out.key, std::span(reinterpret_cast<const std::uint8_t*>(out.body.data()),
                                    out.body.size()));
  out.headers.emplace_back("Content-Type", out.content_type);
  // Only keys ending in ".html" get a nonce and a policy; each such answer draws a new nonce.
  if (ends_with(out.key, ".html")) {
    out.nonce = detail::draw_nonce();
    std::string policy = compose_csp(csp, assets.csp_hashes(out.key), out.nonce);
    // An empty policy, for example an empty csp with nothing added, sends no header.
    if (!policy.empty()) out.headers.emplace_back("Content-Security-Policy", std::move(policy));
  }
  return out;
}

}  // namespace trellis
