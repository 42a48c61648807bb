// The serving layer of the own origin: keys, fallbacks, media types, the page's policy.
#include "harness.h"

#include "trellis/serving.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trellis_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the first header whose name matches exactly, including case, or an empty string, so a
// result of "" covers both a missing header and an empty one.
std::string header(const trellis::ServedAsset& a, std::string_view name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "";
}

MemoryAssets console_assets() {
  MemoryAssets a;
  // The two hashes given with index.html are what the served page's policy must add to script-src.
  a.put("/index.html", "<!doctype html><div id=root></div>",
        {"'sha256-AAAA'", "'sha256-BBBB'"});
  a.put("/assets/index-B4gx_svR.js", "export {}");
  // The explicit length of 16 keeps the embedded zero bytes, which a plain C string would cut off.
  a.put("/sounds/felt-chat.wav", std::string_view("RIFF\x10\0\0\0WAVEfmt ", 16));
  a.put("/docs.html", "<p>docs</p>");
  a.put("/guide/index.html", "<p>guide</p>");
  return a;
}

TEST(Serving, KeysAndFallbacks) {
  MemoryAssets assets = console_assets();
  struct Row {
    const char* path;
    const char* key;
  };
  // Query and fragment are dropped, percent escapes are decoded, and a path with no extension
  // tries .html and then /index.html. A missing leading slash is added. Any path that is still
  // unknown, including one that differs only in case, falls back to /index.html with status 200.
  const Row rows[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/assets/index-B4gx_svR.js", "/assets/index-B4gx_svR.js"},
      {"/sounds/felt-chat.wav?v=3", "/sounds/felt-chat.wav"},  // the query is no part of the key
      {"/sounds/felt-chat.wav#t", "/sounds/felt-chat.wav"},
      {"/assets/index-B4gx%5FsvR.js", "/assets/index-B4gx_svR.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/chat/room/5", "/index.html"},                     // a route of the page
      {"/sounds/felt-preview.wav", "/index.html"},         // not in the table
      {"/ASSETS/index-B4gx_svR.js", "/index.html"},        // keys compare byte for byte
      {"assets/index-B4gx_svR.js", "/assets/index-B4gx_svR.js"},
  };
  for (const auto& r : rows) {
    trellis::ServedAsset a = trellis::serve_asset(assets, "default-src 'self'", r.path);
    EXPECT_EQ(a.status, 200) << r.path;
    EXPECT_EQ(a.key, r.key) << r.path;
  }
  MemoryAssets empty;
  // With no index.html to fall back to, a request returns 404.
  EXPECT_EQ(trellis::serve_asset(empty, "", "/").status, 404);
}

TEST(Serving, MediaTypes) {
  using namespace std::string_view_literals;
  struct Row {
    const char* key;
    std::string_view bytes;
    const char* type;
  };
  // Text formats are chosen by extension even when the bytes suggest otherwise, as with the .json
  // row. Binary formats must match their leading bytes, so "not a png" under a .png name is served
  // as application/octet-stream.
  const Row rows[] = {
      {"/index.html", "<html>"sv, "text/html; charset=utf-8"},
      {"/a.css", ""sv, "text/css; charset=utf-8"},
      {"/a.js", ""sv, "text/javascript; charset=utf-8"},
      {"/a.json", "RIFF"sv, "application/json"},  // the extension decides for text formats
      {"/LICENSE.txt", ""sv, "text/plain; charset=utf-8"},
      {"/i.png", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"/i.webp", "RIFF\x01\0\0\0WEBPVP8 "sv, "image/webp"},
      {"/i.jpg", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"/i.gif", "GIF89a"sv, "image/gif"},
      {"/favicon.ico", "\0\0\1\0\1\0"sv, "image/x-icon"},
      {"/f.woff", "wOFF...."sv, "font/woff"},
      {"/f.woff2", "wOF2...."sv, "font/woff2"},
      {"/f.ttf", "\0\1\0\0\0\x10"sv, "font/ttf"},
      {"/f.otf", "OTTO\0\x10"sv, "font/otf"},
      {"/s.wav", "RIFF\x01\0\0\0WAVEfmt "sv, "audio/wav"},
      {"/s.mp3", "ID3\x04"sv, "audio/mpeg"},
      {"/s.ogg", "OggS\0\2"sv, "audio/ogg"},
      {"/i.png", "not a png"sv, "application/octet-stream"},  // content, not the name
      {"/logo.svg", "<svg/>"sv, "image/svg+xml"},
  };
  for (const auto& r : rows) {
    // The sv literals keep their embedded zero bytes, and the span views them as the unsigned
    // bytes media_type takes.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(r.bytes.data()),
                                        r.bytes.size());
    EXPECT_EQ(trellis::media_type(r.key, bytes), r.type) << r.key;
  }
}

TEST(Serving, PolicyOfAPage) {
  struct Row {
    const char* name;
    const char* csp;
    std::vector<std::string> hashes;
    const char* nonce;
    const char* expected;
  };
  // A directive that is missing is copied from default-src before tokens are added.
  // 'unsafe-inline' in style-src suppresses the nonce there. 'none' is dropped once a hash joins
  // it, and an empty nonce adds nothing. Without script-src, style-src or default-src, the policy
  // is unchanged. Names are lowercased and spacing and empty directives are normalized.
  const Row rows[] = {
      {"hashes and nonce go to script-src, nonce to style-src",
       "default-src 'self'; script-src 'self'; style-src 'self'", {"'sha256-A'"}, "N",
       "default-src 'self'; script-src 'self' 'sha256-A' 'nonce-N'; style-src 'self' 'nonce-N'"},
      {"unsafe-inline styles keep working",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'", {}, "N",
       "default-src 'self'; script-src 'self' 'nonce-N'; style-src 'self' 'unsafe-inline'"},
      {"missing directives start from default-src", "default-src 'self' https:", {"'sha256-A'"},
       "N",
       "default-src 'self' https:; script-src 'self' https: 'sha256-A' 'nonce-N'; style-src "
       "'self' https: 'nonce-N'"},
      {"'none' gives way", "script-src 'none'", {"'sha256-A'"}, "",
       "script-src 'sha256-A'"},
      {"nothing restricted, nothing added", "img-src *", {"'sha256-A'"}, "N", "img-src *"},
      {"blanks and case", "  Script-Src   'self' ;;  object-src 'none'  ", {}, "N",
       "script-src 'self' 'nonce-N'; object-src 'none'"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trellis::compose_csp(r.csp, r.hashes, r.nonce), r.expected) << r.name;
  }
}

// Each page response gets a new 24-character nonce, which appears in its policy; assets that are
// not pages carry no policy and an empty nonce.
TEST(Serving, OnlyPagesCarryThePolicyWithAFreshNonce) {
  MemoryAssets assets = console_assets();
  const std::string csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  auto page = trellis::serve_asset(assets, csp, "/");
  auto again = trellis::serve_asset(assets, csp, "/index.html");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  const std::string policy = header(page, "Content-Security-Policy");
  EXPECT_THAT(policy, HasSubstr("script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'nonce-" +
                                page.nonce + "'"));
  EXPECT_EQ(page.nonce.size(), 24u);
  EXPECT_NE(page.nonce, again.nonce);
  auto script = trellis::serve_asset(assets, csp, "/assets/index-B4gx_svR.js");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "");
  EXPECT_TRUE(script.nonce.empty());
}

TEST(Serving, TheHostServesTheConfiguredAssets) {
  Fixture f;
  auto config = make_config();
  config.assets = std::make_shared<MemoryAssets>(console_assets());
  trellis::App app = f.build(std::move(config));
  f.run(app, [&](HeadlessHost& h) {
    // /chat is a page route, so the host serves index.html and applies its policy built from the
    // configured hashes, which must not allow unsafe-eval.
    auto page = h.fetch("/chat");
    EXPECT_EQ(page.key, "/index.html");
    EXPECT_THAT(header(page, "Content-Security-Policy"),
                HasSubstr("script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"));
    EXPECT_THAT(header(page, "Content-Security-Policy"), Not(HasSubstr("unsafe-eval")));
    h.request_exit(0);
  });
}

}  // namespace
}  // namespace trellis_test
