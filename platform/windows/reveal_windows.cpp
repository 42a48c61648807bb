// Revealing a file in Explorer: SHOpenFolderAndSelectItems on the file's own item list.
#include "platform/reveal.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstdio>

namespace platform {
namespace {

std::string failed(const char* step, unsigned long code) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (0x%08lX)", step, code);
  return text;
}

class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  // RPC_E_CHANGED_MODE: this thread is in the multithreaded apartment already, which serves.
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

}  // namespace

base::Result<void, std::string> reveal_in_folder(const std::filesystem::path& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return base::unexpected(failed("GetFullPathNameW", GetLastError()));
  std::wstring absolute(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, absolute.data(), nullptr);
  if (length == 0 || length >= needed)
    return base::unexpected(failed("GetFullPathNameW", GetLastError()));
  absolute.resize(length);
  if (GetFileAttributesW(absolute.c_str()) == INVALID_FILE_ATTRIBUTES)
    return base::unexpected(failed("GetFileAttributesW", GetLastError()));

  ComApartment apartment;
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(absolute.c_str());
  if (!item) return base::unexpected(failed("ILCreateFromPathW", E_FAIL));
  // No child items: the item itself is selected in a window of its parent folder.
  const HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  ILFree(item);
  if (FAILED(hr)) return base::unexpected(failed("SHOpenFolderAndSelectItems", hr));
  return {};
}

}  // namespace platform
