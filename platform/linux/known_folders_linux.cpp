// The XDG base and user folders stand in for the Windows known folders.
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// A variable counts only when it holds an absolute path (the XDG rule: relative values are
// ignored).
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

FolderResult home() {
  if (auto h = absolute_env("HOME")) return *h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return base::unexpected(std::string("the home folder is not known"));
}

FolderResult base_dir(const char* variable, const char* fallback) {
  if (auto v = absolute_env(variable)) return *v;
  auto h = home();
  if (!h) return h;
  return *h / fallback;
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: a double-quoted text that is "$HOME/..." or
// an absolute path, with backslash escapes. Anything else does not count.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& config,
                                                        const std::filesystem::path& home_dir) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<std::filesystem::path> found;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (l.substr(0, kKey.size()) != kKey) continue;
    l.remove_prefix(kKey.size());
    if (l.empty() || l.front() != '"') continue;
    l.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\' && i + 1 < l.size()) {
        value += l[++i];
      } else if (l[i] == '"') {
        closed = true;
        break;
      } else {
        value += l[i];
      }
    }
    if (!closed) continue;
    constexpr std::string_view kHome = "$HOME";
    std::string_view v = value;
    if (v.substr(0, kHome.size()) == kHome && (v.size() == kHome.size() || v[kHome.size()] == '/')) {
      std::string_view rest = v.substr(kHome.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      found = rest.empty() ? home_dir : home_dir / std::string(rest);
    } else if (!v.empty() && v.front() == '/') {
      found = std::filesystem::path(value);
    }
    // The last valid assignment wins, as when the file is sourced by a shell.
  }
  return found;
}

}  // namespace

FolderResult roaming_app_data() { return base_dir("XDG_CONFIG_HOME", ".config"); }

FolderResult local_app_data() { return base_dir("XDG_DATA_HOME", ".local/share"); }

FolderResult downloads_folder() {
  auto h = home();
  if (!h) return h;
  auto config = roaming_app_data();
  if (config) {
    if (auto d = user_dirs_download(*config, *h)) return *d;
  }
  return *h / "Downloads";
}

}  // namespace platform
