// The "x-file-name" decoder: any header value gives valid UTF-8 or the one refusal, and a decoded
// name survives a round trip through full percent-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "base/utf8.h"
#include "src/lib/save/save_download.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto decoded = lib::decode_file_name_header(header);
  if (!decoded) {
    check(decoded.error() == lib::save_messages::kInvalidName);
    return 0;
  }
  check(base::is_valid_utf8(*decoded));
  check(decoded->size() <= header.size());
  for (char c : header) {
    auto b = static_cast<unsigned char>(c);
    check(b == 0x09 || (b >= 0x20 && b <= 0x7E));
  }
  if (header.find('%') == std::string_view::npos) check(*decoded == header);

  std::string encoded;
  for (char c : *decoded) base::append_percent_encoded(encoded, static_cast<unsigned char>(c));
  auto again = lib::decode_file_name_header(encoded);
  check(again && *again == *decoded);
  return 0;
}
