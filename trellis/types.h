// Small value types shared by the framework's interfaces. Plain data, usable on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trellis {

using Bytes = std::vector<std::uint8_t>;

// Physical pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// An image as RGBA bytes, row by row, width * height * 4 bytes.
struct Icon {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool valid() const {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * height * 4;
  }
};

struct Monitor {
  std::string name;
  Size size;
  Position position;
  double scale_factor = 1.0;
};

}  // namespace trellis
