// Request building and the response header rules.
#include <cstdint>
#include <limits>

#include <nghttp3/nghttp3.h>

#include "src/quic/quic.h"
#include "src/quic/request.h"

namespace quic {

namespace {

// A header value feeds a field only when every byte is visible ASCII, a space or a tab.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A lone "+" is absent, and leading zeros are kept.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check stops the product from passing 2^64 - 1. With the value 1844674407370955161 and
    // the digit 5, the bound is 1844674407370955161 and the digit is taken, giving the maximum.
    // With the digit 6, the bound falls to ...160 and the parse gives absent.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Stricter than is_header_text: a space or a tab fails here too.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  return parse_unsigned(value);
}

// "bytes 0-99/200" gives {0, 99, 200}. A "*" in any place fails the number parse, and nothing
// checks that first is at most last.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_unsigned(range.substr(0, dash));
  const auto last = parse_unsigned(range.substr(dash + 1));
  const auto total = parse_unsigned(value.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

namespace detail {

std::optional<GetRequest> build_get_request(std::string_view url, std::string_view user_agent,
                                            std::optional<ByteRange> range) {
  if (!is_visible_ascii(url)) return std::nullopt;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool alpha = c >= 'a' && c <= 'z';
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  // HTTP/3 forbids user information in :authority.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string path(end == std::string_view::npos ? std::string_view("/") : rest.substr(end));
  if (path.front() == '?') path.insert(0, "/");

  const auto* ua = reinterpret_cast<const std::uint8_t*>(user_agent.data());
  // An empty user agent is refused before nghttp3 is asked.
  if (user_agent.empty() || !nghttp3_check_header_value(ua, user_agent.size())) {
    return std::nullopt;
  }
  GetRequest request{std::string(scheme), std::string(authority), std::move(path),
                     std::string(user_agent), std::nullopt};
  if (range) {
    // ByteRange{0, 99} becomes "bytes=0-99", with both ends inclusive.
    request.range = "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last);
  }
  return request;
}

}  // namespace detail
}  // namespace quic
