/*
 * Loads the executable's application icon at the system icon size through IconResources and
 * converts its colour bitmap from BGRA to RGBA. When no pixel carries alpha, transparency comes
 * from the mask instead. A scope guard releases the handles on every return.
 */
#include "context/default_icon.h"

#include <algorithm>

namespace context {
namespace {

bool well_formed(const platform::BitmapPixels& p) {
  // Rejects bitmaps whose buffer is not exactly four bytes per pixel; a 32x32 bitmap needs 4096
  // bytes.
  return p.width > 0 && p.height > 0 && p.bgra.size() == std::size_t(p.width) * p.height * 4;
}

// Releases what GetIconInfo and LoadImage handed out, on every way out.
struct Held {
  platform::IconResources& resources;
  platform::IconHandle icon;
  std::optional<platform::IconInfo> info;
  ~Held() {
    if (info) {
      if (info->color) resources.delete_object(*info->color);
      resources.delete_object(info->mask);
    }
    resources.destroy_icon(icon);
  }
};

}  // namespace

std::optional<IconImage> load_default_window_icon(platform::IconResources& resources) {
  int cx = resources.get_system_metrics(platform::kSmCxIcon);
  int cy = resources.get_system_metrics(platform::kSmCyIcon);
  // A non-positive metric falls back to 32 pixels.
  if (cx < 1) cx = 32;
  if (cy < 1) cy = 32;

  auto module = resources.get_module_handle();
  if (!module) return std::nullopt;
  auto icon = resources.load_image_icon(*module, platform::kApplicationIconResource, cx, cy,
                                        platform::kLrDefaultColor);
  if (!icon) return std::nullopt;
  // Created as soon as the icon exists, so the icon is destroyed even when get_icon_info fails.
  // The info is added once known, so its bitmaps are freed as well.
  Held held{resources, *icon, std::nullopt};
  auto info = resources.get_icon_info(*icon);
  if (!info) return std::nullopt;
  held.info = *info;
  if (!info->color) return std::nullopt;  // monochrome

  auto color = resources.read_bitmap_pixels(*info->color);
  if (!color || !well_formed(*color)) return std::nullopt;
  IconImage image{std::move(color->bgra), color->width, color->height};
  const std::size_t pixels = std::size_t(image.width) * image.height;
  bool any_alpha = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    // Swaps the blue and red bytes of each pixel, turning BGRA into RGBA in place.
    std::swap(image.rgba[i * 4], image.rgba[i * 4 + 2]);
    any_alpha |= image.rgba[i * 4 + 3] != 0;
  }
  if (!any_alpha) {
    // An icon without alpha takes its transparency from the mask: clear mask bits are opaque.
    auto mask = resources.read_bitmap_pixels(info->mask);
    // The mask must match the width and be at least as tall. Only its first width×height pixels
    // are read, and only the first byte of each.
    if (!mask || !well_formed(*mask) || mask->width != image.width || mask->height < image.height)
      return std::nullopt;
    for (std::size_t i = 0; i < pixels; ++i)
      image.rgba[i * 4 + 3] = mask->bgra[i * 4] == 0 ? 255 : 0;
  }
  return image;
}

}  // namespace context
