// The WHATWG URL parser and serialiser, and the application/x-www-form-urlencoded serialiser.
//
// parse_url follows the URL Standard's basic URL parser (without state override): special and
// non-special schemes, IPv4 and IPv6 hosts, opaque hosts and paths, IDNA through UTS #46. The
// accessors return what the standard's URL API getters return (href, protocol, host...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct Url {
  std::string scheme;                 // lower case, without ':'
  std::string username, password;     // percent-encoded as serialised
  std::optional<std::string> host;    // serialised host ("" allowed for file: and non-special)
  std::optional<uint16_t> port;       // explicit non-default port only
  std::vector<std::string> path;      // segments, when !has_opaque_path()
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;  // without '?' / '#'

  bool has_opaque_path() const { return opaque_path.has_value(); }
  bool is_special() const;

  std::string href() const;       // the serialisation
  std::string protocol() const;   // scheme + ":"
  std::string hostname() const;   // host, or "" when there is none
  std::string host_port() const;  // hostname, plus ":" + port when there is one
  std::string pathname() const;   // opaque path, or "/" + each segment
  std::string search() const;     // "?" + query, or "" when the query is null or empty
  std::string hash() const;       // "#" + fragment, or "" when the fragment is null or empty
  std::string port_text() const;  // the port in decimal, or ""
};

// Input is UTF-8 (ill-formed sequences are read as U+FFFD). Nothing when the input is not a URL,
// or, for the second form, when the base is not one.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse_url(std::string_view input, std::string_view base);

// name=value pairs joined by "&": ASCII alphanumerics and *-._ stay, a space becomes "+", every
// other byte of the UTF-8 text becomes "%XX" with upper-case hex digits.
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing for any other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace base
