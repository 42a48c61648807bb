/*
 * Implements the file helpers that the download tests share, with one branch per platform. The
 * Windows branch calls Win32 directly, so that names such as "f:Zone.Identifier" are never parsed
 * by std::filesystem. The Linux branch uses POSIX calls and extended attributes. A `TempFolder`
 * gives each test a fresh folder and deletes it with its contents on destruction. The other
 * functions read or change single files inside that folder, and the two plain file helpers at the
 * end are shared by both platforms.
 */
#include "tests/downloads/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace downloads_test {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// Removes a folder and everything in it with the Win32 calls: under Wine a test leaves names like
// "f:Zone.Identifier", which std::filesystem takes apart as a drive and a path.
void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      // A folder that is also a reparse point is a link, and recursing into it would empty its
      // target.
      const bool is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                             !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (is_folder) {
        remove_tree(path);
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(path.c_str());  // a link to a folder: the link only
      } else {
        // Clears attributes such as read-only, which would make DeleteFileW fail.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  // The folder is removed last, once it is empty; failures are ignored.
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

// The process id, tick count and a per-process counter make the name unique. The counter keeps two
// folders made in the same tick apart, and it is atomic because tests may build folders on several
// threads.
TempFolder::TempFolder() {
  static std::atomic<unsigned> counter{0};
  path_ = fs::temp_directory_path() /
          ("pelm-win-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount64() % 1000000) + "-" + std::to_string(counter++));
  fs::create_directories(path_);
}

TempFolder::~TempFolder() { remove_tree(path_.native()); }

// Reads the named stream in 4096-byte chunks until ReadFile fails or reports zero bytes.
std::optional<std::string> zone_stream(const fs::path& path) {
  const std::wstring name = path.native() + L":Zone.Identifier";
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

bool keeps_zone_streams(const fs::path&) { return true; }

// FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, and FILE_FLAG_OPEN_REPARSE_POINT opens a
// link itself rather than its target.
void set_last_write(const fs::path& path, platform::FileTime when) {
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) std::abort();
  // Splits the 64-bit time into its low and high halves; for example, 0x0000000100000002 gives low
  // 2 and high 1.
  FILETIME t{DWORD(when), DWORD(when >> 32)};
  // The null creation and access times leave those times unchanged.
  if (!SetFileTime(h, nullptr, nullptr, &t)) std::abort();
  CloseHandle(h);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder.native() + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(platform::path_to_utf8_lossy(name));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

bool make_link(const fs::path& link, const fs::path& target, bool folder) {
  DWORD flags = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | 0x2 /* unprivileged */))
    return false;
  // The link's own attributes; a dangling link has them too.
  return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

#else  // Linux

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "pelm-downloads-XXXXXX").string();
  // mkdtemp writes the generated name back into the buffer, which is why the writable data() is
  // passed.
  if (!::mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload stops the destructor from throwing; leftovers are ignored.
  fs::remove_all(path_, ec);
}

std::optional<std::string> zone_stream(const fs::path& path) {
  char buffer[256];
  // lgetxattr reads the link's own attribute, and a record longer than 256 bytes makes it fail,
  // which yields nullopt.
  ssize_t n = ::lgetxattr(path.c_str(), "user.Zone.Identifier", buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Tries to set a user attribute on a throwaway file, then removes that file whatever the outcome.
bool keeps_zone_streams(const fs::path& folder) {
  auto probe = folder / ".xattr-probe";
  write_file(probe, "");
  bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

void set_last_write(const fs::path& path, platform::FileTime when) {
  // File times before 1970 do not occur here.
  const platform::FileTime since_epoch = when - platform::kFileTimeUnixEpoch;
  timespec time{};
  // Whole seconds go to tv_sec, and the remaining ticks, times 100, become nanoseconds in tv_nsec.
  time.tv_sec = static_cast<time_t>(since_epoch / platform::kFileTimeTicksPerSecond);
  time.tv_nsec = static_cast<long>(since_epoch % platform::kFileTimeTicksPerSecond) * 100;
  timespec times[2] = {time, time};
  // Access and modification both get the same time; AT_SYMLINK_NOFOLLOW changes the link itself.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

// directory_iterator already skips "." and "..", so only the sort is needed here.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(platform::path_to_utf8_lossy(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The std::filesystem calls throw on failure, so on Linux a failure ends the test instead of
// returning false.
bool make_link(const fs::path& link, const fs::path& target, bool folder) {
  if (folder) {
    fs::create_directory_symlink(target, link);
  } else {
    fs::create_symlink(target, link);
  }
  return true;
}

#endif

// Converts the UTF-8 name to a native path before joining it to the folder.
fs::path TempFolder::operator/(const std::string& name) const {
  return path_ / platform::path_from_utf8(name);
}

void write_file(const fs::path& path, const std::string& bytes) {
  // Binary mode writes the bytes unchanged and truncates any existing file; write errors are not
  // reported.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // Streams the whole file through rdbuf into one string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace downloads_test
