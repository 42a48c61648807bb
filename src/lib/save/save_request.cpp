// Reading a save request: the file name header and the body. Pure.
#include "base/percent.h"
#include "base/utf8.h"
#include "src/lib/save/save_download.h"

namespace lib {

base::Result<std::string, std::string> decode_file_name_header(std::optional<std::string_view> header) {
  auto invalid = [] { return base::unexpected(std::string(save_messages::kInvalidName)); };
  if (!header) return invalid();
  // The page percent-encodes the name, so anything outside printable ASCII was not sent by it.
  for (char c : *header) {
    auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return invalid();
  }
  std::optional<std::string> decoded = base::percent_decode_strict(*header);
  if (!decoded || !base::is_valid_utf8(*decoded)) return invalid();
  return std::move(*decoded);
}

base::Result<SaveBytes, std::string> read_save_body(SaveBody body) {
  if (auto* raw = std::get_if<SaveBytes>(&body)) return std::move(*raw);
  auto unreadable = [] { return base::unexpected(std::string(save_messages::kUnreadableBody)); };
  const auto* value = std::get_if<boost::json::value>(&body);
  const auto* array = value ? value->if_array() : nullptr;
  if (!array) return unreadable();
  SaveBytes bytes;
  bytes.reserve(array->size());
  for (const boost::json::value& element : *array) {
    // Integers only: a double such as 1.0 is refused even when its value is whole.
    std::uint64_t v;
    if (element.is_int64() && element.get_int64() >= 0) {
      v = static_cast<std::uint64_t>(element.get_int64());
    } else if (element.is_uint64()) {
      v = element.get_uint64();
    } else {
      return unreadable();
    }
    if (v > 255) return unreadable();
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

}  // namespace lib
