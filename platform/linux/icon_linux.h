// The .ico decoding behind the icon stand-in.
#pragma once

#include <optional>
#include <span>

#include "platform/icon.h"

namespace platform {

struct DecodedIcon {
  std::optional<BitmapPixels> color;  // none for a 1-bit (monochrome) entry
  BitmapPixels mask;                  // w x h; for a monochrome entry the AND and XOR halves, w x 2h
};

// Picks the BMP entry of an .ico file nearest to cx by cy and decodes it at that size.
// ERROR_INVALID_DATA for a damaged file or one without a usable entry.
base::Result<DecodedIcon, Win32Error> decode_ico(std::span<const uint8_t> ico, int cx, int cy);

}  // namespace platform
