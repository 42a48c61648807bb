// The serving layer for the application's own origin: answers a request path from the asset
// source, with its media type and, for HTML pages, the content security policy. Pure functions
// over read-only data: any thread.
#pragma once

#include "trellis/config.h"
#include "trellis/types.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trellis {

struct ServedAsset {
  int status = 200;  // 200, or 404 when not even "/index.html" exists
  std::string key{};  // the key that answered
  std::string body{};  // the file's bytes
  std::string content_type{};
  std::string nonce{};  // the nonce added to the policy of an HTML answer, for injected scripts
  std::vector<std::pair<std::string, std::string>> headers{};  // Content-Type, Content-Security-Policy
};

// "/a/b?x#y" -> "/a/b", percent-decoded; "" and "/" -> "/index.html".
std::string asset_key(std::string_view path);

// Tries the key, key + ".html", key + "/index.html", then "/index.html".
ServedAsset serve_asset(const AssetSource& assets, std::string_view csp, std::string_view path);

// By extension for .html .css .js .mjs .json .txt .svg, else by the leading bytes for images,
// fonts and sounds; application/octet-stream when neither tells.
std::string media_type(std::string_view key, std::span<const std::uint8_t> bytes);

// The policy with `hashes` added to script-src and the nonce (its bare value) to script-src and
// style-src. A missing directive is formed from default-src; a directive that allows
// 'unsafe-inline' is left as it is, since a hash or nonce beside it would switch that off.
std::string compose_csp(std::string_view csp, const std::vector<std::string>& hashes,
                        std::string_view nonce);

// The policy with `source` added to connect-src (formed from default-src when missing): a page
// of another own origin makes its calls to the own origin.
std::string csp_with_connect_source(std::string_view csp, std::string_view source);

}  // namespace trellis
