// Icon resources from a fixture: one icon whose bitmaps the test gives, a failure injectable at
// every call, and counts of what is still held so a test sees that everything was released.
#pragma once

#include <map>
#include <optional>

#include "platform/icon.h"

namespace platform {

class MemoryIconResources final : public IconResources {
 public:
  int icon_metric = 32;  // what SM_CXICON and SM_CYICON answer
  std::optional<BitmapPixels> color;  // none: a monochrome icon
  BitmapPixels mask;
  bool has_resource = true;
  std::optional<Win32Error> module_error, info_error, read_color_error, read_mask_error;

  // What load_image_icon was asked for.
  std::optional<uint32_t> loaded_id;
  int loaded_cx = 0, loaded_cy = 0;

  int live_icons() const { return live_icons_; }
  int live_bitmaps() const { return int(bitmaps_.size()); }

  int get_system_metrics(int index) override;
  base::Result<ModuleHandle, Win32Error> get_module_handle() override;
  base::Result<IconHandle, Win32Error> load_image_icon(ModuleHandle module, uint32_t resource_id,
                                                       int cx, int cy, uint32_t flags) override;
  base::Result<IconInfo, Win32Error> get_icon_info(IconHandle icon) override;
  base::Result<BitmapPixels, Win32Error> read_bitmap_pixels(BitmapHandle bitmap) override;
  void delete_object(BitmapHandle bitmap) override;
  void destroy_icon(IconHandle icon) override;

 private:
  enum class Kind { Color, Mask };
  std::map<uint64_t, Kind> bitmaps_;
  int live_icons_ = 0;
  uint64_t next_ = 1;
};

}  // namespace platform
