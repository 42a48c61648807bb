/*
 * Text helpers that turn an https URL into a target host, port and request path, and turn a host
 * and port back into text for a Host field or a CONNECT line. parse_https_url strips the scheme
 * and the fragment and hands the authority to split_authority, which lowers the case and checks
 * the host characters and the port; it then checks the path. authority_text puts brackets back
 * around IPv6 hosts and leaves out the default port.
 */
#include "net/target.h"

#include <boost/asio/ip/address.hpp>

#include "net/http_client.h"

namespace net {

// Only ASCII A to Z change; the bytes of UTF-8 sequences pass unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::optional<Authority> split_authority(std::string_view text, std::uint16_t default_port) {
  std::string_view host = text;
  std::string_view port;
  bool bracketed = false;
  // A bracketed host ends at the first ']'; anything after it other than a ':' and a port, such as
  // "[::1]x", is rejected.
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    bracketed = true;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;

  Authority out;
  out.host = lower_ascii(host);
  // Only a bracketed host may be IPv6; an unbracketed host must keep to the DNS character set,
  // which also admits dotted IPv4.
  if (bracketed) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(out.host, ec);
    if (ec) return std::nullopt;
  } else {
    for (char c : out.host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      if (!ok) return std::nullopt;
    }
  }

  out.port = default_port;
  if (!port.empty()) {
    // Five digits at most keep stoul in range; "0" and values above 65535 are rejected, while an
    // empty port after ':' keeps the default.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    unsigned long value = std::stoul(std::string(port));
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::string authority_text(std::string_view host, std::uint16_t port, std::uint16_t default_port) {
  std::string out;
  // A ':' can only come from an IPv6 literal, since split_authority admits none in names.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  if (port != default_port) out.append(":").append(std::to_string(port));
  return out;
}

base::Result<Target, Error> parse_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || lower_ascii(url.substr(0, kScheme.size())) != kScheme) {
    return base::unexpected(Error::kUrl);
  }
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find('#'));
  auto end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // User information is refused outright in an https target.
  if (authority.find('@') != std::string_view::npos) return base::unexpected(Error::kUrl);
  auto parts = split_authority(authority, 443);
  if (!parts) return base::unexpected(Error::kUrl);

  Target target;
  target.host = std::move(parts->host);
  target.port = parts->port;
  // An empty rest or a bare query gets a leading '/': "?q=1" becomes "/?q=1".
  target.path_and_query = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  for (char c : target.path_and_query) {
    // Printable ASCII only: a space, CR or LF would split the request line.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return base::unexpected(Error::kUrl);
    }
  }
  return target;
}

}  // namespace net
