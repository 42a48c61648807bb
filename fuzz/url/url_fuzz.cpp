// parse_url must never crash, and its serialisation must be a fixed point: parsing the href
// again gives the same href.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line is the input, the rest (if any) its base.
  const auto newline = bytes.find('\n');
  const std::string_view input = bytes.substr(0, newline);
  const auto base_url =
      newline == std::string_view::npos ? std::nullopt : base::parse_url(bytes.substr(newline + 1));
  const auto url = base::parse_url(input, base_url ? &*base_url : nullptr);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = base::parse_url(href);
  if (!again) base::fail_fast(("href does not parse again: " + href).c_str());
  if (again->href() != href) {
    base::fail_fast(("href is not stable: " + href + " -> " + again->href()).c_str());
  }
  return 0;
}
