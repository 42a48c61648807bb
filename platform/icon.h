// The executable's icon resources, shaped like GetSystemMetrics (SM_CXICON / SM_CYICON),
// GetModuleHandleW(NULL), LoadImageW(..., IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR), GetIconInfo,
// reading a bitmap's pixels as 32-bit values (GetDIBits), DeleteObject and DestroyIcon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

inline constexpr int kSmCxIcon = 11;
inline constexpr int kSmCyIcon = 12;
inline constexpr uint32_t kImageIcon = 1;
inline constexpr uint32_t kLrDefaultColor = 0;
// The resource id under which a program's main icon is stored (IDI_APPLICATION).
inline constexpr uint32_t kApplicationIconResource = 32512;

struct ModuleHandle {
  uint64_t value = 0;
};
struct IconHandle {
  uint64_t value = 0;
};
struct BitmapHandle {
  uint64_t value = 0;
};

// ICONINFO's bitmaps; both belong to the caller, who releases them with delete_object.
struct IconInfo {
  std::optional<BitmapHandle> color;  // none for a monochrome icon
  BitmapHandle mask;
};

// Pixels of a bitmap as 32-bit values, rows from the top, each pixel the bytes B, G, R, A.
// A monochrome bitmap reads as black 00 00 00 00 for a clear bit, white FF FF FF 00 for a set one.
struct BitmapPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;
};

class IconResources {
 public:
  virtual ~IconResources() = default;

  virtual int get_system_metrics(int index) = 0;
  virtual base::Result<ModuleHandle, Win32Error> get_module_handle() = 0;
  virtual base::Result<IconHandle, Win32Error> load_image_icon(ModuleHandle module,
                                                               uint32_t resource_id, int cx,
                                                               int cy, uint32_t flags) = 0;
  virtual base::Result<IconInfo, Win32Error> get_icon_info(IconHandle icon) = 0;
  virtual base::Result<BitmapPixels, Win32Error> read_bitmap_pixels(BitmapHandle bitmap) = 0;
  virtual void delete_object(BitmapHandle bitmap) = 0;
  virtual void destroy_icon(IconHandle icon) = 0;
};

// The running executable's resources. Here the icon resources are the .ico files that the
// program registers at start (a Windows build has them from its resource script). The icon
// size is Windows' default of 32; LoadImage picks the entry nearest the asked size among the
// BMP entries (PNG entries are passed over) and scales it to that size.
std::unique_ptr<IconResources> make_icon_resources();

#ifndef _WIN32
// Makes an .ico file the icon resource `id` of this executable. The bytes must stay valid for
// the life of the process (they are the program's own embedded data).
void register_icon_resource(uint32_t id, std::span<const uint8_t> ico_file);
#endif

}  // namespace platform
