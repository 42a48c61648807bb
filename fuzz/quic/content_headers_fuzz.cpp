// Content-Length and Content-Range as the HTTP/3 client reads them: never a crash, and every
// answer the one a plain reference reading gives. The reference works on the text alone (digits
// compared as strings, no arithmetic), so it shares no code with the parser. A parsed range
// written out again in canonical form parses to the same range.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/quic/quic.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) base::fail_fast(what);
}

bool is_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

// The decimal text of an unsigned 64-bit number: an optional "+", then digits only, no more than
// 18446744073709551615 once leading zeros are dropped. Gives the canonical digits.
std::optional<std::string> reference_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::size_t first = text.find_first_not_of('0');
  const std::string digits(first == std::string_view::npos ? std::string_view("0") : text.substr(first));
  constexpr std::string_view kMax = "18446744073709551615";
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  return digits;
}

void check_length(std::string_view value) {
  const auto parsed = quic::parse_content_length(value);
  const auto reference = is_header_text(value) ? reference_number(value) : std::nullopt;
  check(parsed.has_value() == reference.has_value(), "Content-Length accepted against the reference");
  if (parsed) check(std::to_string(*parsed) == *reference, "Content-Length read as another number");
}

void check_range(std::string_view value) {
  const auto parsed = quic::parse_content_range(value);
  std::optional<std::string> first, last, total;
  constexpr std::string_view kPrefix = "bytes ";
  if (is_header_text(value) && value.substr(0, kPrefix.size()) == kPrefix) {
    const std::string_view rest = value.substr(kPrefix.size());
    const auto slash = rest.find('/');
    const auto dash = rest.substr(0, slash).find('-');
    if (slash != std::string_view::npos && dash != std::string_view::npos) {
      first = reference_number(rest.substr(0, dash));
      last = reference_number(rest.substr(dash + 1, slash - dash - 1));
      total = reference_number(rest.substr(slash + 1));
    }
  }
  const bool accepted = first && last && total;
  check(parsed.has_value() == accepted, "Content-Range accepted against the reference");
  if (!parsed) return;
  check(std::to_string(parsed->first) == *first && std::to_string(parsed->last) == *last &&
            std::to_string(parsed->total) == *total,
        "Content-Range read as other numbers");
  const std::string canonical = "bytes " + *first + "-" + *last + "/" + *total;
  const auto again = quic::parse_content_range(canonical);
  check(again && *again == *parsed, "canonical Content-Range does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  check_length(value);
  check_range(value);
  // A range's numbers are Content-Length's numbers: the same input as one of them.
  check_range("bytes 0-0/" + std::string(value));
  return 0;
}
