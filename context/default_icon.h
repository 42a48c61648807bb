// The default window icon: the executable's icon resource 32512 at the system's icon size, as an
// RGBA image. Any failure on the way leaves the program without one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/icon.h"

namespace context {

struct IconImage {
  std::vector<uint8_t> rgba;  // rows from the top, 4 bytes per pixel
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const IconImage&) const = default;
};

std::optional<IconImage> load_default_window_icon(platform::IconResources& resources);

#ifndef _WIN32
// Registers the program's own icons/icon.ico, embedded in the executable, as its icon resource
// 32512 (a Windows build has it from its resource script). Call once at start.
void register_bundled_icon_resource();
#endif

}  // namespace context
