/*
 * Puts an e-mail signature on the clipboard, either as its HTML source in plain text, or as plain
 * text together with the same HTML in the CF_HTML envelope that cf_html builds. Both ways go
 * through place, which opens the clipboard with the caller's settings, lets fill empty it and set
 * the formats, and then always closes it. The size limits are checked before the clipboard is
 * touched.
 */
#include "src/lib/services/signature_clipboard.h"

#include <cstdio>

#include "src/lib/services/utf16le.h"

namespace lib {
namespace {

// Zero-padded to ten digits, so 105 becomes "0000000105"; the fixed width keeps the header at the
// same length whatever the fragment size.
std::string ten_digits(std::size_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%010zu", n);
  return buf;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Empties the open clipboard and sets the text; with html, adds "HTML Format".
bool fill(platform::Clipboard& clipboard, std::string_view text, const std::string* html) {
  // If emptying fails, nothing is set.
  if (!clipboard.empty()) return false;
  if (!clipboard.set_data(platform::kCfUnicodeText, utf16le_bytes(text, /*terminated=*/true)))
    return false;
  if (!html) return true;
  auto format = clipboard.register_format("HTML Format");
  return format && clipboard.set_data(*format, bytes_of(*html));
}

// The clipboard is closed again whatever happened once it was open.
bool place(platform::Clipboard& clipboard, std::string_view text, const std::string* html,
           const platform::ClipboardOpenSettings& settings) {
  if (!platform::open_clipboard(clipboard, settings)) return false;
  const bool filled = fill(clipboard, text, html);
  // The close runs even when filling failed, and both must succeed for a true result.
  const bool closed = clipboard.close().ok();
  return filled && closed;
}

}  // namespace

// The header lines are 13+22+20+26+24 = 105 bytes, so StartHTML is 105. The opening markup adds 38
// bytes, putting the fragment at 143, and the closing markup adds 38 more. For a 10-byte fragment,
// EndFragment is 153 and EndHTML is 191.
std::string cf_html(std::string_view html) {
  const std::size_t L = html.size();
  std::string out;
  out.reserve(L + 181);
  out += "Version:0.9\r\n";
  out += "StartHTML:" + ten_digits(105) + "\r\n";
  out += "EndHTML:" + ten_digits(L + 181) + "\r\n";
  out += "StartFragment:" + ten_digits(143) + "\r\n";
  out += "EndFragment:" + ten_digits(L + 143) + "\r\n";
  out += "<html>\r\n<body>\r\n<!--StartFragment-->\r\n";
  out += html;
  out += "\r\n<!--EndFragment-->\r\n</body>\r\n</html>";
  return out;
}

base::Result<void, std::string> copy_email_signature(
    platform::Clipboard& clipboard, std::string_view html, std::string_view plain,
    bool source_only, const platform::ClipboardOpenSettings& open_settings) {
  // Sizes are in bytes: 131072 HTML bytes pass, 131073 are refused.
  if (html.size() > kMaxSignatureHtmlBytes || plain.size() > kMaxSignaturePlainBytes)
    return base::unexpected(std::string("Signature too large"));
  // In source-only mode the HTML itself becomes the Unicode text, and no HTML format is added.
  if (source_only) {
    if (!place(clipboard, html, nullptr, open_settings))
      return base::unexpected(std::string("Cannot copy HTML source"));
    return {};
  }
  const std::string data = cf_html(html);
  if (!place(clipboard, plain, &data, open_settings))
    return base::unexpected(std::string("Cannot copy formatted signature"));
  return {};
}

}  // namespace lib
