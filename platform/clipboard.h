// The system clipboard, shaped like OpenClipboard, EmptyClipboard, RegisterClipboardFormatW,
// SetClipboardData and CloseClipboard. Data of every format is raw bytes: CF_UNICODETEXT is
// UTF-16LE text ending in a NUL unit.
//
// Thread: the main (window) thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

using ClipboardFormat = uint32_t;
inline constexpr ClipboardFormat kCfUnicodeText = 13;
// Registered formats are numbered from here on, as on Windows.
inline constexpr ClipboardFormat kFirstRegisteredFormat = 0xC000;

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // One attempt; fails while another program holds the clipboard open.
  virtual base::Result<void, Win32Error> open() = 0;
  // Drops the current contents; this program then owns the clipboard.
  virtual base::Result<void, Win32Error> empty() = 0;
  // The same name (in any letter case) always gives the same format.
  virtual base::Result<ClipboardFormat, Win32Error> register_format(std::string_view name) = 0;
  virtual base::Result<void, Win32Error> set_data(ClipboardFormat format,
                                                  std::span<const uint8_t> data) = 0;
  virtual base::Result<void, Win32Error> close() = 0;
};

// How often and how far apart a busy clipboard is tried before giving up.
struct ClipboardOpenSettings {
  int attempts = 6;
  std::chrono::milliseconds interval{5};
  // Waits between two attempts; tests may count instead of sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Opens the clipboard, retrying while it is busy; the last failure when every attempt failed.
base::Result<void, Win32Error> open_clipboard(Clipboard& clipboard,
                                              const ClipboardOpenSettings& settings = {});

// The system clipboard. Here: the GTK clipboard of the default display, which the window
// thread must have initialised. Nothing reaches other programs before close().
std::unique_ptr<Clipboard> make_clipboard();

}  // namespace platform
