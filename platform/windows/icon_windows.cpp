// The executable's icon resources through USER32 and GDI32.
#include <windows.h>

#include "platform/icon.h"

namespace platform {
namespace {

// as and value_of carry a Win32 handle through the 64-bit value of ModuleHandle, IconHandle and
// BitmapHandle by way of uintptr_t, so the round trip keeps the handle on 32- and 64-bit builds
// alike.
template <class H>
H as(uint64_t value) {
  return reinterpret_cast<H>(static_cast<uintptr_t>(value));
}
template <class H>
uint64_t value_of(H handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// A failed call may leave the last error at 0; the fallback keeps such a failure from reading as
// success.
Win32Error last_error_or(Win32Error fallback) {
  const DWORD e = GetLastError();
  return e ? Win32Error(e) : fallback;
}

class WindowsIconResources final : public IconResources {
 public:
  int get_system_metrics(int index) override { return GetSystemMetrics(index); }

  base::Result<ModuleHandle, Win32Error> get_module_handle() override {
    HMODULE module = GetModuleHandleW(nullptr);
    if (!module) return base::unexpected(last_error_or(kErrorInvalidHandle));
    return ModuleHandle{value_of(module)};
  }

  base::Result<IconHandle, Win32Error> load_image_icon(ModuleHandle module, uint32_t resource_id,
                                                       int cx, int cy, uint32_t flags) override {
    // Cleared first so that a failure of LoadImageW that sets no error reports the fallback, not
    // an older call's code.
    SetLastError(0);
    HANDLE icon = LoadImageW(as<HINSTANCE>(module.value),
                             MAKEINTRESOURCEW(static_cast<WORD>(resource_id)), IMAGE_ICON, cx, cy,
                             flags);
    if (!icon) return base::unexpected(last_error_or(kErrorResourceNameNotFound));
    return IconHandle{value_of(icon)};
  }

  base::Result<IconInfo, Win32Error> get_icon_info(IconHandle icon) override {
    ICONINFO info{};
    // The bitmaps GetIconInfo hands back belong to the caller, who frees them with delete_object.
    if (!GetIconInfo(as<HICON>(icon.value), &info))
      return base::unexpected(last_error_or(kErrorInvalidHandle));
    IconInfo out;
    // hbmColor is null for a monochrome icon, whose mask then holds both halves; color stays
    // unset.
    if (info.hbmColor) out.color = BitmapHandle{value_of(info.hbmColor)};
    out.mask = BitmapHandle{value_of(info.hbmMask)};
    return out;
  }

  base::Result<BitmapPixels, Win32Error> read_bitmap_pixels(BitmapHandle bitmap) override {
    HBITMAP hbm = as<HBITMAP>(bitmap.value);
    BITMAP bm{};
    // Non-positive sizes are refused before the buffer of width times height times 4 bytes is
    // sized, e.g. 48 by 48 gives 9216 bytes.
    if (!GetObjectW(hbm, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0)
      return base::unexpected(kErrorInvalidHandle);
    BitmapPixels out;
    out.width = uint32_t(bm.bmWidth);
    out.height = uint32_t(bm.bmHeight);
    out.bgra.assign(std::size_t(out.width) * out.height * 4, 0);
    BITMAPINFO request{};
    request.bmiHeader.biSize = sizeof request.bmiHeader;
    request.bmiHeader.biWidth = bm.bmWidth;
    // A negative height asks for a top-down image, so the first row of bgra is the top row.
    request.bmiHeader.biHeight = -bm.bmHeight;  // rows from the top
    request.bmiHeader.biPlanes = 1;
    request.bmiHeader.biBitCount = 32;
    request.bmiHeader.biCompression = BI_RGB;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return base::unexpected(last_error_or(kErrorNotEnoughMemory));
    const int rows = GetDIBits(dc, hbm, 0, UINT(bm.bmHeight), out.bgra.data(), &request,
                               DIB_RGB_COLORS);
    DeleteDC(dc);
    // Fewer rows than the height, or 0 on failure, is an error rather than a partly filled image.
    if (rows != bm.bmHeight) return base::unexpected(kErrorInvalidData);
    return out;
  }

  void delete_object(BitmapHandle bitmap) override { DeleteObject(as<HBITMAP>(bitmap.value)); }

  void destroy_icon(IconHandle icon) override { DestroyIcon(as<HICON>(icon.value)); }
};

}  // namespace

std::unique_ptr<IconResources> make_icon_resources() {
  return std::make_unique<WindowsIconResources>();
}

}  // namespace platform
