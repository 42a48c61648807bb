/*
 * Parses URL text into Url records with the URL Standard's basic URL parser state machine, and
 * serialises Url records back to text. basic_parse first cleans the input with prepare_input, then
 * walks it one code point at a time; each state either consumes a code point or steps back so the
 * next state re-reads it. Hosts go to parse_host, which chooses between the IPv6, opaque, domain
 * and IPv4 forms; a domain goes through idna::domain_to_ascii only when it has non-ASCII code
 * points or Punycode labels. Credentials, path segments, queries and fragments are percent-encoded
 * as they are read, using nested encode sets.
 */
#include "base/url.h"

#include <array>
#include <cstddef>

#include "base/idna.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace base {
namespace {

// Lies beyond every code point; the at() lambdas return it outside the input, so every state can
// treat the end of input as one more character.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------------
// Code point classes and percent-encoding

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex(char32_t c) { return c < 0x80 && is_ascii_hex_digit(static_cast<char>(c)); }
// Lowers only A-Z; every other code point is returned unchanged.
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Only ASCII can match: without the c < 0x80 test, U+012F would be cast to 0x2F and match '/'.
bool is_one_of(char32_t c, std::string_view chars) {
  return c < 0x80 && chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// Each set includes the ones above it.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Everything outside printable ASCII is encoded in every set; each set then adds its own
// punctuation, so '{' is encoded for kPath but kept for kQuery.
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return is_one_of(c, " \"<>`");
    case EncodeSet::kQuery:
      return is_one_of(c, " \"#<>");
    case EncodeSet::kSpecialQuery:
      return is_one_of(c, " \"#<>'");
    case EncodeSet::kPath:
      return is_one_of(c, " \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return is_one_of(c, " \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

// Writes a code point in the set as the percent-encoded bytes of its UTF-8 form, so U+00E9 becomes
// "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) append_percent_encoded(out, b);
}

bool is_forbidden_host_code_point(char32_t c) {
  return c == 0 || is_one_of(c, "\t\n\r #/:<>?@[\\]^|");
}

// Adds C0 controls, '%' and DEL to the host-forbidden set; domains are checked against it after
// IDNA.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "C:" or "C|" (normalized: only "C:").
template <class Ch>
bool is_windows_drive_letter(std::basic_string_view<Ch> s, bool normalized = false) {
  // With normalized set, only the colon form passes, so "C|" is refused.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// "C:", "C:/x" and "C:#" qualify; "C:x" does not, because the third code point must end the
// segment.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || is_one_of(s[2], "/\\?#"));
}

// "%2e" in either case: a percent-encoded ".".
bool is_encoded_dot(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

bool is_single_dot_segment(std::string_view s) { return s == "." || is_encoded_dot(s); }

// Accepts "..", ".%2e", "%2e." and "%2e%2e" with 'e' in either case. A split at 1 covers a leading
// ".", and a split at 3 covers a leading "%2e".
bool is_double_dot_segment(std::string_view s) {
  auto is_dot = [](std::string_view d) { return d == "." || is_encoded_dot(d); };
  for (std::size_t split : {std::size_t{1}, std::size_t{3}}) {
    if (s.size() > split && is_dot(s.substr(0, split)) && is_dot(s.substr(split))) return true;
  }
  return false;
}

// Always returns at least one part: "" gives one empty part, "a..b" gives "a", "" and "b", and a
// trailing dot gives a trailing empty part.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// IPv4

// A number in decimal, octal ("0" prefix) or hex ("0x" prefix). Values are capped above 2^32 so
// that every too-large number stays too large.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  // "0x1F" reads as hex 31 and "017" as octal 15. "0" is decimal because the octal prefix needs a
  // second character, and "0x" alone reads as 0.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : s) {
    const int d = hex_value(ch);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // The clamp keeps value * 16 from overflowing while leaving the value above every limit
    // parse_ipv4 checks, the largest of which is 2^32.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Drops one trailing empty label, so "a.1." looks at "1". "example.com" gives false, because "com"
// is neither all digits nor a valid decimal number.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_on_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_on_dots(s);
  // Allows one trailing dot; an input that is only "" keeps its single empty part, which then
  // fails as a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::array<uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all remaining bytes: below 2^32 when alone, below 2^8 when there are
  // four numbers.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// IPv6

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::u32string_view in) {
  Ipv6 address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };

  // A leading ':' must be part of "::"; a single ':' fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // compress records the piece index where the zero run will be inserted once parsing ends.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Input remaining after 8 pieces have been filled fails.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // A piece takes at most 4 hex digits; a fifth digit fails at the check after this loop.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // Steps back over the hex digits just read, so that they are read again as the first decimal
      // IPv4 number.
      p -= length;
      // The IPv4 part needs two free pieces, so it cannot start after piece 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers are packed into each 16-bit piece, so "1.2" becomes 0x0102.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ':' fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // The run after compress moves to the end. For "1::2", address[0] is 1, the second ':' sets
  // piece and compress to 2, and "2" lands in address[2]; one swap moves it to address[7], giving
  // 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  // Starting best at 1 means a lone zero piece is never compressed, and the strict > keeps the
  // first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The previous piece already wrote its ':', so only one more is added except at the start.
    // [1,0,0,2,0,0,0,3] gives "1:0:0:2::3".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zero digits are dropped, but shift 0 always writes, so a zero piece prints "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  std::string result;
  bool needs_idna = false;
  for (char32_t c : domain) {
    if (c >= 0x80) needs_idna = true;
    // This lowered copy survives only when IDNA is not needed; a non-ASCII code point is truncated
    // here, but the IDNA result then replaces it.
    result += static_cast<char>(ascii_lower(c));
  }
  // An ASCII domain without Punycode labels needs nothing but lower-casing.
  if (!needs_idna) {
    for (std::string_view label : split_on_dots(result)) {
      // The check runs on the lowered copy, so "XN--" labels are caught too.
      if (label.substr(0, 4) == "xn--") needs_idna = true;
    }
  }
  if (needs_idna) {
    auto ascii = idna::domain_to_ascii(encode_utf8(domain));
    if (!ascii) return std::nullopt;
    result = std::move(*ascii);
  }
  // The result is checked again after IDNA, because the converter's output can be empty or contain
  // forbidden code points.
  if (result.empty()) return std::nullopt;
  for (unsigned char ch : result) {
    if (ch >= 0x80 || is_forbidden_domain_code_point(ch)) return std::nullopt;
  }
  return result;
}

// The serialised host, or nothing when the input is not a valid host.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  // A host in brackets must be a complete IPv6 address; "[" alone, or a host without the closing
  // "]", fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Opaque hosts of non-special schemes are neither decoded nor lowered; only the C0 control set
  // is encoded.
  if (is_opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
      append_encoded(out, c, EncodeSet::kC0Control);
    }
    return out;
  }
  // The host is percent-decoded and then decoded as lossy UTF-8, so "EXAMPLE%2Ecom" turns into
  // "example.com".
  const std::u32string domain = decode_utf8_lossy(percent_decode(encode_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// A file URL whose only segment is a normalized drive letter, such as ["C:"], keeps it; an empty
// path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_windows_drive_letter(std::string_view(url.path[0]), true)) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

std::u32string prepare_input(std::string_view utf8) {
  const std::u32string all = decode_utf8_lossy(utf8);
  // Trims C0 controls and spaces at both ends; tabs, newlines and carriage returns are then
  // removed everywhere in the remaining input.
  std::size_t begin = 0, end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;  // C0 control or space
  while (end > begin && all[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r') out += all[i];
  }
  return out;
}

// base may be null; input without a scheme then fails in kNoScheme.
std::optional<Url> basic_parse(std::string_view utf8, const Url* base) {
  const std::u32string input = prepare_input(utf8);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Also handles negative indexes, because p can be -1 after a restart.
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? input[i] : kEof; };

  Url url;
  State state = State::kSchemeStart;
  std::u32string buffer;
  std::string segment;  // the path state's buffer, already percent-encoded
  // These flags track the authority state across characters: at_sign_seen marks a credentials
  // part, password_token_seen the first ':' in it, and inside_brackets an IPv6 literal whose ':'
  // is not a port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // "?" starts the query and "#" the fragment, in every state that ends at them.
  auto begin_query_or_fragment = [&](char32_t c) {
    if (c == '?') {
      url.query.emplace();
      state = State::kQuery;
    } else if (c == '#') {
      url.fragment.emplace();
      state = State::kFragment;
    }
    // Returns whether c began a query or fragment, so callers can tell the cases apart.
    return c == '?' || c == '#';
  };
  auto copy_authority_of_base = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    // Recomputed on every step, because the scheme is set partway through the parse.
    const bool special = is_special_scheme(url.scheme);
    // "/", "?", "#" or the end; for special URLs "\" too.
    const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' ||
                                (special && c == '\\');
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url.scheme = encode_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (is_special_scheme(url.scheme) && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (is_special_scheme(url.scheme)) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path.emplace();
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer.clear();
          state = State::kNoScheme;
          // p goes to -1 and the loop's ++p restarts at 0, so an input such as "ab/c" is read
          // again as relative.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // Against a base with an opaque path, such as "mailto:a", only a fragment like "#x" can
        // resolve.
        if (!base || (base->has_opaque_path() && c != '#')) return std::nullopt;
        if (base->has_opaque_path()) {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment.emplace();
          state = State::kFragment;
        } else {
          state = base->scheme == "file" ? State::kFile : State::kRelative;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' || (is_special_scheme(url.scheme) && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority_of_base();
          url.path = base->path;
          url.query = base->query;
          if (!begin_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority_of_base();
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Everything up to the last "@" is credentials; an earlier "@" belongs to them.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          // For "a@b@h", the second '@' sees buffer "%40b", so the username becomes "a%40b".
          for (char32_t cp : buffer) {
            // Only the first ':' across all credentials splits the username from the password; any
            // later ':' is encoded.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp,
                           EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The buffered text was the host all along; p steps back buffer.size() + 1 so that the
          // loop's ++p lands on the host's first code point.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += c;
        }
        break;

      case State::kHost:
        // A ':' inside brackets belongs to an IPv6 address, not to the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(host);
          buffer.clear();
          state = State::kPort;
        } else if (ends_authority) {
          --p;
          // Special schemes need a non-empty host; other schemes accept "" as their host.
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer += c;
        } else if (ends_authority) {
          if (!buffer.empty()) {
            uint32_t value = 0;
            for (char32_t d : buffer) {
              // The bound is checked after each digit, so "65536" fails and uint32_t never
              // overflows.
              value = value * 10 + (d - '0');
              if (value > 65535) return std::nullopt;
            }
            // A port equal to the scheme's default, such as 80 for http, is not stored; a scheme
            // without a default never matches.
            if (default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          // Any other code point in the port, such as the 'a' in ":8a", fails.
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.scheme = "file";
        // A file URL always has a host, which is empty unless a later state sets one.
        url.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!begin_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            // A drive letter at this point replaces the whole base path; otherwise the base's last
            // segment is dropped.
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(p)) &&
                !base->path.empty() &&
                is_windows_drive_letter(std::string_view(base->path[0]), true)) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(std::u32string_view(buffer))) {
            // "file://C:/" has no host: the drive letter starts the path.
            segment = encode_utf8(buffer);
            buffer.clear();
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host.emplace();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // A "localhost" host is stored as the empty host.
            if (*host == "localhost") host->clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          // Special URLs consume one leading '/' or '\' here.
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment(c) && c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." removes a segment, and at the end or before a query or fragment it adds an empty
          // segment, so "/a/b/.." becomes "/a/".
          if (is_double_dot_segment(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot_segment(segment)) {
            // "/a/." becomes "/a/" the same way.
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() &&
                is_windows_drive_letter(std::string_view(segment))) {
              // The first segment of a file path is normalised from "C|" to "C:".
              segment[1] = ':';
            }
            url.path.push_back(std::move(segment));
          }
          segment.clear();
          // Called for its state change; a slash or the end leaves the state at kPath.
          begin_query_or_fragment(c);
        } else {
          append_encoded(segment, c, EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (!begin_query_or_fragment(c) && c != kEof) {
          append_encoded(*url.opaque_path, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          // Queries of special schemes also encode "'".
          append_encoded(*url.query, c, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

bool is_form_unreserved(unsigned char b) {
  return is_ascii_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_';
}

void append_form_urlencoded(std::string& out, std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (is_form_unreserved(b)) {
      out += static_cast<char>(b);
    } else if (b == ' ') {
      // Space becomes '+', while '+' itself falls through to "%2B".
      out += '+';
    } else {
      append_percent_encoded(out, b);
    }
  }
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

// Writes the scheme, then "//", credentials, host and port when there is a host, then the path,
// "?" and query, and "#" and fragment.
std::string Url::href() const {
  std::string out = protocol();
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host_port();
  } else if (!has_opaque_path() && path.size() > 1 && path[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ':'; }

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::host_port() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ':' + std::to_string(*port);
}

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& s : path) {
    out += '/';
    out += s;
  }
  return out;
}

// An empty query gives "", not "?"; hash treats an empty fragment the same way.
std::string Url::search() const { return query && !query->empty() ? '?' + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? '#' + *fragment : ""; }

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return basic_parse(input, base);
}

// The base text is parsed without a base of its own; if that fails, the whole call returns
// nothing.
std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  auto parsed_base = basic_parse(base, nullptr);
  if (!parsed_base) return std::nullopt;
  return basic_parse(input, &*parsed_base);
}

// Pairs are joined with '&', so ("a b", "1&2") gives "a+b=1%262".
std::string form_urlencoded_serialize(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out += '&';
    append_form_urlencoded(out, pairs[i].first);
    out += '=';
    append_form_urlencoded(out, pairs[i].second);
  }
  return out;
}

// Schemes without a default, including file, return nothing, so they always keep an explicit port.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace base
