/*
 * Retries opening a busy clipboard, and numbers registered clipboard format names from 0xC000 in
 * the order they arrive.
 */
#include "platform/clipboard.h"

#include <thread>

#include "base/unicode.h"
#include "platform/clipboard_formats.h"

namespace platform {

base::Result<void, Win32Error> open_clipboard(Clipboard& clipboard,
                                              const ClipboardOpenSettings& settings) {
  Win32Error last = kErrorAccessDenied;
  // With zero or fewer attempts no call is made and kErrorAccessDenied comes back; otherwise it is
  // the error of the last attempt. The defaults make six attempts with five 5 ms waits between
  // them.
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    if (attempt > 0) {
      if (settings.sleep)
        settings.sleep(settings.interval);
      else
        std::this_thread::sleep_for(settings.interval);
    }
    auto opened = clipboard.open();
    if (opened) return {};
    last = opened.error();
  }
  return base::unexpected(last);
}

base::Result<ClipboardFormat, Win32Error> ClipboardFormatNames::register_name(
    std::string_view name) {
  if (name.empty()) return base::unexpected(kErrorInvalidParameter);
  // Names compare without regard to ASCII case, so a later spelling gets the number of the first;
  // the first name gets 0xC000.
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (base::ascii_iequals(names_[i], name)) return kFirstRegisteredFormat + ClipboardFormat(i);
  names_.emplace_back(name);
  return kFirstRegisteredFormat + ClipboardFormat(names_.size() - 1);
}

std::optional<std::string> ClipboardFormatNames::name_of(ClipboardFormat format) const {
  // Numbers below 0xC000, such as kCfUnicodeText, and numbers past the last registration have no
  // name.
  if (format < kFirstRegisteredFormat || format - kFirstRegisteredFormat >= names_.size())
    return std::nullopt;
  return names_[format - kFirstRegisteredFormat];
}

}  // namespace platform
