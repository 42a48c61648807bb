// The files layer on Windows: each call is the Win32 call that files.h names.
#include <windows.h>

#include <limits>

#include "platform/files.h"
#include "platform/windows/text_windows.h"

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

SysError last_error() { return SysError{GetLastError()}; }

HANDLE handle_of(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

FileTime file_time(const FILETIME& t) {
  return (FileTime(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Opens an existing file itself, never what a link or junction in its place points to, and
// refuses anything that is not a plain file.
base::Result<HANDLE, SysError> open_plain_file(const std::filesystem::path& path, DWORD access) {
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    SysError e = last_error();
    CloseHandle(h);
    return base::unexpected(e);
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    // What the POSIX stand-in reports for a link in the way; a folder is "access denied".
    return base::unexpected(SysError{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                                         ? kErrorAccessDenied
                                         : kErrorInvalidName});
  }
  return h;
}

base::Result<void, SysError> write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return base::unexpected(last_error());
    if (written == 0) return base::unexpected(SysError{kErrorDiskFull});
    bytes.remove_prefix(written);
  }
  return {};
}

class WindowsFiles final : public Files {
 public:
  base::Result<FileHandle, SysError> create_new(const std::filesystem::path& path) override {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link of that name, dangling or not, is an existing name
    // and is never followed to create its target.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Any existing name, a folder included, is ERROR_FILE_EXISTS.
    if (h == INVALID_HANDLE_VALUE) return base::unexpected(last_error());
    return FileHandle(*this, reinterpret_cast<FileHandle::Native>(h));
  }

  base::Result<FileHandle, SysError> open_existing_for_write(
      const std::filesystem::path& path) override {
    // A link planted in place of our own file must not redirect the writes.
    auto h = open_plain_file(path, GENERIC_WRITE);
    if (!h) return base::unexpected(h.error());
    return FileHandle(*this, reinterpret_cast<FileHandle::Native>(*h));
  }

  base::Result<void, SysError> set_position(FileHandle& file, std::uint64_t offset) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    if (offset > std::uint64_t(std::numeric_limits<LONGLONG>::max()))
      return base::unexpected(SysError{kErrorInvalidParameter});
    LARGE_INTEGER to{};
    to.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN))
      return base::unexpected(last_error());
    return {};
  }

  base::Result<void, SysError> write(FileHandle& file, std::string_view bytes) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    return write_all(handle_of(file), bytes);
  }

  base::Result<void, SysError> flush(FileHandle& file) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    if (!FlushFileBuffers(handle_of(file))) return base::unexpected(last_error());
    return {};
  }

  base::Result<std::uint64_t, SysError> length(FileHandle& file) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(file), &size)) return base::unexpected(last_error());
    return std::uint64_t(size.QuadPart);
  }

  base::Result<void, SysError> write_stream(const std::filesystem::path& file,
                                            std::string_view stream,
                                            std::string_view bytes) override {
    // Opening a stream creates its file when that is missing: the file is opened first and held
    // open meanwhile, so a vanished file fails and a link is never written through.
    auto base_file = open_plain_file(file, FILE_READ_ATTRIBUTES);
    if (!base_file) return base::unexpected(base_file.error());
    std::wstring name = file.native();
    name += L':';
    name += win::wide(stream);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      SysError e = last_error();
      CloseHandle(*base_file);
      return base::unexpected(e);
    }
    // Written from the start and cut behind the new bytes: a longer earlier record is replaced.
    auto written = write_all(h, bytes);
    if (written && !SetEndOfFile(h)) written = base::unexpected(last_error());
    if (!CloseHandle(h) && written) written = base::unexpected(last_error());
    CloseHandle(*base_file);
    return written;
  }

  base::Result<void, SysError> replace_rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) override {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
      return base::unexpected(last_error());
    return {};
  }

  base::Result<void, SysError> delete_file(const std::filesystem::path& path) override {
    if (!DeleteFileW(path.c_str())) return base::unexpected(last_error());
    return {};
  }

  base::Result<std::vector<base::Result<FolderEntry, SysError>>, SysError> list_folder(
      const std::filesystem::path& folder) override {
    std::wstring pattern = folder.native();
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<base::Result<FolderEntry, SysError>> entries;
    if (find == INVALID_HANDLE_VALUE) {
      // A folder without any entry (a drive's root may have no "." either).
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
      return base::unexpected(last_error());
    }
    for (;;) {
      std::wstring_view raw = data.cFileName;
      if (raw != L"." && raw != L"..") {
        FolderEntry entry;
        entry.name = std::filesystem::path(std::wstring(raw));
        entry.text_name = win::narrow(raw);
        entry.attributes = data.dwFileAttributes;
        // dwReserved0 holds the tag only for a reparse point.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) entry.reparse_tag = data.dwReserved0;
        entry.last_write = file_time(data.ftLastWriteTime);
        entries.emplace_back(std::move(entry));
      }
      if (!FindNextFileW(find, &data)) {
        // Anything but the end ends the listing too, with its error last.
        if (GetLastError() != ERROR_NO_MORE_FILES) entries.emplace_back(base::unexpected(last_error()));
        break;
      }
    }
    FindClose(find);
    return entries;
  }

  FileTime system_time() override {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return file_time(now);
  }

 protected:
  base::Result<void, SysError> close_native(FileHandle::Native native) override {
    if (!CloseHandle(reinterpret_cast<HANDLE>(native))) return base::unexpected(last_error());
    return {};
  }
};

}  // namespace

Files& system_files() {
  static WindowsFiles files;
  return files;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win::wide(text));
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return win::narrow(path.native());
}

}  // namespace platform
