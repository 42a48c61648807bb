// The Windows clipboard. EmptyClipboard makes the window that opened the clipboard its owner,
// and SetClipboardData fails without an owner, so each clipboard object keeps a message-only
// window of its own on the thread that uses it.
#include <windows.h>

#include <cstring>

#include "platform/clipboard.h"
#include "platform/windows/text_windows.h"

namespace platform {
namespace {

constexpr wchar_t kOwnerClass[] = L"ZentrovaPelmClipboardOwner";

Win32Error last_error_or(Win32Error fallback) {
  const DWORD e = GetLastError();
  return e ? Win32Error(e) : fallback;
}

class WindowsClipboard final : public Clipboard {
 public:
  ~WindowsClipboard() override {
    if (open_) CloseClipboard();
    if (owner_) DestroyWindow(owner_);
  }

  base::Result<void, Win32Error> open() override {
    if (!owner_) {
      if (auto made = make_owner(); !made) return made;
    }
    if (!OpenClipboard(owner_)) return base::unexpected(last_error_or(kErrorAccessDenied));
    open_ = true;
    return {};
  }

  base::Result<void, Win32Error> empty() override {
    if (!EmptyClipboard()) return base::unexpected(last_error_or(kErrorClipboardNotOpen));
    return {};
  }

  base::Result<ClipboardFormat, Win32Error> register_format(std::string_view name) override {
    const UINT format = RegisterClipboardFormatW(win::wide(name).c_str());
    if (format == 0) return base::unexpected(last_error_or(kErrorInvalidParameter));
    return ClipboardFormat(format);
  }

  base::Result<void, Win32Error> set_data(ClipboardFormat format,
                                          std::span<const uint8_t> data) override {
    // The system takes the memory only when the call succeeds.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, data.empty() ? 1 : data.size());
    if (!memory) return base::unexpected(last_error_or(kErrorNotEnoughMemory));
    void* bytes = GlobalLock(memory);
    if (!bytes) {
      const Win32Error e = last_error_or(kErrorNotEnoughMemory);
      GlobalFree(memory);
      return base::unexpected(e);
    }
    if (!data.empty()) std::memcpy(bytes, data.data(), data.size());
    GlobalUnlock(memory);
    SetLastError(0);
    if (!SetClipboardData(format, memory)) {
      const Win32Error e = last_error_or(kErrorClipboardNotOpen);
      GlobalFree(memory);
      return base::unexpected(e);
    }
    return {};
  }

  base::Result<void, Win32Error> close() override {
    if (!CloseClipboard()) return base::unexpected(last_error_or(kErrorClipboardNotOpen));
    open_ = false;
    return {};
  }

 private:
  base::Result<void, Win32Error> make_owner() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = kOwnerClass;
    // Registered once per process; a second registration of the same class is fine.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return base::unexpected(last_error_or(kErrorGenFailure));
    owner_ = CreateWindowExW(0, kOwnerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                             nullptr);
    if (!owner_) return base::unexpected(last_error_or(kErrorGenFailure));
    return {};
  }

  HWND owner_ = nullptr;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<WindowsClipboard>(); }

}  // namespace platform
