// Small text helpers for request targets and authorities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

std::string lower_ascii(std::string_view text);

struct Authority {
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
};

// Reads "host", "host:port", "[v6]" or "[v6]:port". The host must be a DNS name (letters,
// digits, '-', '_', '.') or an IP literal; anything else could change the request it goes into.
std::optional<Authority> split_authority(std::string_view text, std::uint16_t default_port);

// "host" or "host:port" for a Host field or a CONNECT line; the port is left out when it is
// `default_port`, IPv6 literals get their brackets back.
std::string authority_text(std::string_view host, std::uint16_t port, std::uint16_t default_port);

bool is_ip_literal(std::string_view host);

}  // namespace net
