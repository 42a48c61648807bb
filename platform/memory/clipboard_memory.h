// An in-memory clipboard with Windows' rules (calls need the clipboard open; data set is there
// at once), a clipboard that another program keeps busy, and injected failures.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/clipboard_formats.h"

namespace platform {

class MemoryClipboard final : public Clipboard {
 public:
  // The next this many open() calls fail as if another program held the clipboard; -1: all.
  int busy_attempts = 0;
  std::optional<Win32Error> empty_error, register_error, close_error;
  // set_data of this format fails.
  std::optional<ClipboardFormat> failing_format;

  int open_attempts() const { return open_attempts_; }
  bool is_open() const { return open_; }
  const std::map<ClipboardFormat, std::string>& contents() const { return contents_; }
  // The data of a format named as registered, or of CF_UNICODETEXT decoded to UTF-8.
  std::optional<std::string> data(std::string_view format_name) const;
  std::optional<std::string> unicode_text() const;
  void put(ClipboardFormat format, std::string bytes) { contents_[format] = std::move(bytes); }

  base::Result<void, Win32Error> open() override;
  base::Result<void, Win32Error> empty() override;
  base::Result<ClipboardFormat, Win32Error> register_format(std::string_view name) override;
  base::Result<void, Win32Error> set_data(ClipboardFormat format,
                                          std::span<const uint8_t> data) override;
  base::Result<void, Win32Error> close() override;

 private:
  bool open_ = false;
  int open_attempts_ = 0;
  std::map<ClipboardFormat, std::string> contents_;
  ClipboardFormatNames names_;
};

}  // namespace platform
