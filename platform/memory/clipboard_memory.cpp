/*
 * Keeps clipboard contents in a map from format number to raw bytes, and enforces that empty,
 * set_data and close need a prior successful open. A test can make opens fail as if the clipboard
 * were busy and can inject failures into the other calls. The read helpers look straight into the
 * map: data() resolves format names through the registered-name table, and unicode_text() decodes
 * the CF_UNICODETEXT bytes to UTF-8.
 */
#include "platform/memory/clipboard_memory.h"

#include "base/utf8.h"

namespace platform {

std::optional<std::string> MemoryClipboard::data(std::string_view format_name) const {
  // Walks the formats in ascending number order and returns the first whose registered name equals
  // the request; formats without a registered name are skipped.
  for (const auto& [format, bytes] : contents_) {
    auto name = names_.name_of(format);
    if (name && *name == format_name) return bytes;
  }
  return std::nullopt;
}

std::optional<std::string> MemoryClipboard::unicode_text() const {
  auto it = contents_.find(kCfUnicodeText);
  if (it == contents_.end()) return std::nullopt;
  const std::string& b = it->second;
  // The bytes must have an even count and end in a two-byte zero terminator. For example,
  // "h\0i\0\0\0" passes, and the loop reads offsets 0 and 2 but stops before the terminator at 4.
  if (b.size() % 2 || b.size() < 2 || b[b.size() - 1] || b[b.size() - 2])
    return std::nullopt;  // not NUL-terminated UTF-16
  std::u16string units;
  for (std::size_t i = 0; i + 2 < b.size(); i += 2)
    units.push_back(char16_t(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8));
  return base::utf16_to_utf8(units);
}

base::Result<void, Win32Error> MemoryClipboard::open() {
  ++open_attempts_;
  // A value of -1 is never decremented, so every open fails; a positive count fails that many
  // opens. The attempt was counted above either way.
  if (busy_attempts != 0) {
    if (busy_attempts > 0) --busy_attempts;
    return base::unexpected(kErrorAccessDenied);
  }
  // A second open without a close in between fails in the same way as a busy clipboard.
  if (open_) return base::unexpected(kErrorAccessDenied);
  open_ = true;
  return {};
}

base::Result<void, Win32Error> MemoryClipboard::empty() {
  if (!open_) return base::unexpected(kErrorClipboardNotOpen);
  if (empty_error) return base::unexpected(*empty_error);
  contents_.clear();
  return {};
}

base::Result<ClipboardFormat, Win32Error> MemoryClipboard::register_format(
    std::string_view name) {
  if (register_error) return base::unexpected(*register_error);
  return names_.register_name(name);
}

base::Result<void, Win32Error> MemoryClipboard::set_data(ClipboardFormat format,
                                                         std::span<const uint8_t> data) {
  if (!open_) return base::unexpected(kErrorClipboardNotOpen);
  if (failing_format == format) return base::unexpected(kErrorNotEnoughMemory);
  contents_[format] = std::string(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

base::Result<void, Win32Error> MemoryClipboard::close() {
  if (!open_) return base::unexpected(kErrorClipboardNotOpen);
  // A test can therefore inject a close error and still reopen afterwards.
  open_ = false;  // the clipboard is released even when close reports an error
  if (close_error) return base::unexpected(*close_error);
  return {};
}

}  // namespace platform
