// The user's known folders from the shell (SHGetKnownFolderPath).
#include "platform/known_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>

namespace platform {
namespace {

// Returns the folder's path or, on failure, a text naming `name` with the HRESULT as eight hex
// digits; snprintf cuts that text to 95 characters.
FolderResult known_folder(REFKNOWNFOLDERID id, const char* name) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr)) {
    CoTaskMemFree(path);
    char text[96];
    std::snprintf(text, sizeof text, "the known folder %s is not available (0x%08lX)", name,
                  static_cast<unsigned long>(hr));
    return base::unexpected(std::string(text));
  }
  // The wide text is copied into the path before the shell's buffer is freed, so these two lines
  // must keep their order.
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

FolderResult roaming_app_data() { return known_folder(FOLDERID_RoamingAppData, "RoamingAppData"); }

FolderResult local_app_data() { return known_folder(FOLDERID_LocalAppData, "LocalAppData"); }

FolderResult downloads_folder() { return known_folder(FOLDERID_Downloads, "Downloads"); }

}  // namespace platform
