/*
 * Builds the proxy settings from the https_proxy and no_proxy variables, which it reads through a
 * lookup function, and decides for each host whether to tunnel through the proxy. parse_proxy_url
 * turns the proxy text into a host, a port and a Basic authorization value. from() then splits
 * no_proxy at its commas into a bypass-everything flag, address ranges and domain suffixes.
 * proxy_for asks bypassed, which matches a host that is an IP literal only against the ranges and
 * any other host only against the domains. Both sides pass hosts through unbracket, so IPv6
 * brackets and letter case compare alike.
 */
#include "net/proxy.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "base/base64.h"
#include "base/percent.h"
#include "net/target.h"

namespace net {
namespace {

// Gives the first of the two variables that holds non-empty text, so an empty lower-case variable
// falls through to the upper-case one; null when neither does.
const char* first_set(const ProxyConfig::Lookup& lookup, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The raw bytes of an IP literal, 4 for IPv4 and 16 for IPv6, or none for any other text; because
// a v4-mapped address comes back as 4 bytes, it matches IPv4 ranges in bypassed.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {  // ::ffff:10.1.2.3 is the IPv4 address it maps
    auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto b = v6.to_bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

// Strips one pair of enclosing brackets and lowers the case, so "[::1]" and "::1" compare alike; a
// lone bracket is kept.
std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return lower_ascii(host);
}

}  // namespace

std::optional<ProxyServer> parse_proxy_url(std::string_view text) {
  text = trim(text);
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    // Only a plain HTTP proxy: a TLS or SOCKS proxy would need a different handshake.
    if (lower_ascii(text.substr(0, scheme_end)) != "http") return std::nullopt;
    text.remove_prefix(scheme_end + 3);
  }
  // A path after the authority ("http://proxy:3128/") means nothing for CONNECT.
  text = text.substr(0, text.find_first_of("/?#"));

  ProxyServer proxy;
  // The last '@' is taken, so any earlier '@' stays in the user information.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    text.remove_prefix(at + 1);
    // Only the first ':' splits user from password, so the password may hold colons; without one
    // the password is empty, and "bob@proxy" gives "Basic " plus the base64 of "bob:".
    auto colon = userinfo.find(':');
    auto user = base::percent_decode_strict(userinfo.substr(0, colon));
    auto password = base::percent_decode_strict(
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    // A part that fails to decode rejects the whole URL.
    if (!user || !password) return std::nullopt;
    proxy.authorization = "Basic " + base::base64_encode(*user + ":" + *password);
  }
  // A missing port defaults to 80; split_authority rejects host characters outside the DNS set and
  // any bad port.
  auto authority = split_authority(text, 80);
  if (!authority) return std::nullopt;
  proxy.host = std::move(authority->host);
  proxy.port = authority->port;
  return proxy;
}

base::Result<ProxyConfig, BuildError> ProxyConfig::from(const Lookup& lookup) {
  ProxyConfig config;
  if (const char* value = first_set(lookup, "https_proxy", "HTTPS_PROXY")) {
    // An https_proxy that is set but does not parse fails the whole build with kProxy.
    config.proxy_ = parse_proxy_url(value);
    if (!config.proxy_) return base::unexpected(BuildError::kProxy);
  }
  const char* list = first_set(lookup, "no_proxy", "NO_PROXY");
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Each entry is trimmed, and empty entries such as the middle of "a,,b" are skipped.
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      config.bypass_all_ = true;
      continue;
    }
    // An address or an address range.
    std::string_view address = entry;
    // ~0u marks an entry without '/'; such an address becomes a network of its full length, 32 or
    // 128 bits.
    unsigned prefix = ~0u;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      std::string_view digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;  // not a range; no host name holds a '/'
      }
      prefix = static_cast<unsigned>(std::stoul(std::string(digits)));
    }
    if (auto bytes = address_bytes(unbracket(address))) {
      unsigned bits = static_cast<unsigned>(bytes->size() * 8);
      // A prefix longer than the address, such as 33 on IPv4, drops the entry.
      if (prefix != ~0u && prefix > bits) continue;
      config.bypass_networks_.push_back({std::move(*bytes), prefix == ~0u ? bits : prefix});
      continue;
    }
    // A range whose address is not an IP literal is dropped, not read as a domain.
    if (prefix != ~0u) continue;
    // A domain: ".example.com", "*.example.com" and "example.com" all cover example.com and
    // every name below it.
    if (entry.starts_with("*.")) entry.remove_prefix(2);
    while (entry.starts_with('.')) entry.remove_prefix(1);
    while (entry.ends_with('.')) entry.remove_suffix(1);
    // Lowered to match the lowered host in bypassed; "*.Example.COM." is stored as "example.com".
    if (!entry.empty()) config.bypass_domains_.push_back(lower_ascii(entry));
  }
  return config;
}

base::Result<ProxyConfig, BuildError> ProxyConfig::from_environment() {
  return from([](const char* name) -> const char* { return std::getenv(name); });
}

const ProxyServer* ProxyConfig::proxy_for(std::string_view host) const {
  // Null both when no proxy is set and when the host is bypassed.
  if (!proxy_ || bypassed(host)) return nullptr;
  return &*proxy_;
}

bool ProxyConfig::bypassed(std::string_view host_text) const {
  if (bypass_all_) return true;
  std::string host = unbracket(host_text);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (auto bytes = address_bytes(host)) {
    for (const Network& network : bypass_networks_) {
      // IPv4 and IPv6 ranges never match each other's addresses.
      if (network.bytes.size() != bytes->size()) continue;
      // For prefix 12, whole is 1 and rest is 4: the first byte must be equal, and so must the top
      // four bits of the second, under mask 0xF0. Prefix 0 matches every address of its family.
      unsigned whole = network.prefix / 8, rest = network.prefix % 8;
      bool inside = std::equal(bytes->begin(), bytes->begin() + whole, network.bytes.begin());
      if (inside && rest != 0) {
        unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
        inside = ((*bytes)[whole] & mask) == (network.bytes[whole] & mask);
      }
      if (inside) return true;
    }
    return false;
  }
  for (const std::string& domain : bypass_domains_) {
    if (host == domain) return true;
    // A suffix counts only at a label boundary: "a.example.com" matches "example.com",
    // "badexample.com" does not.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace net
