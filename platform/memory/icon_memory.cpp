/*
 * Fakes the icon API around a single icon resource whose colour and mask pixels the test provides.
 * One counter hands out both icon and bitmap handles, so no two handles share a number. Loaded
 * icons and bitmaps made by get_icon_info are tracked until destroy_icon or delete_object releases
 * them, and each step can be made to fail on its own.
 */
#include "platform/memory/icon_memory.h"

namespace platform {

int MemoryIconResources::get_system_metrics(int index) {
  // Only the icon width and height metrics are modelled; any other index answers 0.
  return index == kSmCxIcon || index == kSmCyIcon ? icon_metric : 0;
}

base::Result<ModuleHandle, Win32Error> MemoryIconResources::get_module_handle() {
  if (module_error) return base::unexpected(*module_error);
  return ModuleHandle{7};
}

base::Result<IconHandle, Win32Error> MemoryIconResources::load_image_icon(ModuleHandle module,
                                                                          uint32_t resource_id,
                                                                          int cx, int cy,
                                                                          uint32_t) {
  // The module must be the handle that get_module_handle returns. The flags argument is ignored.
  if (module.value != 7) return base::unexpected(kErrorInvalidHandle);
  // The request is recorded before the resource check, so a test can inspect it even when loading
  // fails.
  loaded_id = resource_id;
  loaded_cx = cx;
  loaded_cy = cy;
  if (!has_resource || resource_id != kApplicationIconResource)
    return base::unexpected(kErrorResourceNameNotFound);
  // Only a successful load counts as a live icon, and destroy_icon undoes this count.
  ++live_icons_;
  return IconHandle{next_++};
}

base::Result<IconInfo, Win32Error> MemoryIconResources::get_icon_info(IconHandle) {
  if (info_error) return base::unexpected(*info_error);
  IconInfo info;
  if (color) {
    // Each call makes new bitmap handles, the colour one first when there is one. For example,
    // with next_ at 2 the colour bitmap gets 2, the mask gets 3, and next_ ends at 4. Both stay
    // live until delete_object.
    info.color = BitmapHandle{next_};
    bitmaps_[next_++] = Kind::Color;
  }
  info.mask = BitmapHandle{next_};
  bitmaps_[next_++] = Kind::Mask;
  return info;
}

base::Result<BitmapPixels, Win32Error> MemoryIconResources::read_bitmap_pixels(
    BitmapHandle bitmap) {
  auto it = bitmaps_.find(bitmap.value);
  // A handle that was never issued, or was already deleted, is reported as invalid.
  if (it == bitmaps_.end()) return base::unexpected(kErrorInvalidHandle);
  if (it->second == Kind::Color) {
    if (read_color_error) return base::unexpected(*read_color_error);
    return *color;
  }
  if (read_mask_error) return base::unexpected(*read_mask_error);
  return mask;
}

// Erasing an unknown handle is a no-op.
void MemoryIconResources::delete_object(BitmapHandle bitmap) { bitmaps_.erase(bitmap.value); }

void MemoryIconResources::destroy_icon(IconHandle) { --live_icons_; }

}  // namespace platform
