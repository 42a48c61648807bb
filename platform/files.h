// Files in the Windows shape: the few file-system calls the downloads make, one virtual per Win32
// call, so the callers read like their algorithm and the Windows build is a thin pass-through.
// Errors are Win32 codes (platform/error.h). Every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

// A Windows file time: 100 ns units since 1601-01-01 00:00 UTC (FILETIME as one number).
using FileTime = std::uint64_t;
inline constexpr FileTime kFileTimeTicksPerSecond = 10'000'000;
// The file time of the Unix epoch, 1970-01-01 00:00 UTC.
inline constexpr FileTime kFileTimeUnixEpoch = 116'444'736'000'000'000;

// Attribute bits and reparse tags as FindFirstFileExW reports them.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;  // junctions
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
// IsReparseTagNameSurrogate: the tag names another file (links and junctions).
constexpr bool is_name_surrogate(std::uint32_t tag) { return (tag & 0x20000000u) != 0; }

// The longest file name this system's file systems take, in bytes of its UTF-8 form: NAME_MAX,
// 255 on Linux (ext4 and tmpfs alike). 0 where names are not limited in bytes: Windows counts
// 255 UTF-16 units, more than a safe name with its number and suffix can reach.
#ifdef _WIN32
inline constexpr std::size_t kMaxFileNameBytes = 0;
#else
inline constexpr std::size_t kMaxFileNameBytes = 255;
#endif

class Files;

// Owns one open file (a HANDLE on Windows, a descriptor on Linux, an id in the memory double) and
// closes it when dropped. Movable, not copyable; used by one thread at a time.
class FileHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  FileHandle() noexcept = default;
  FileHandle(Files& owner, Native native) noexcept : owner_(&owner), native_(native) {}
  FileHandle(FileHandle&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), native_(std::exchange(other.native_, kInvalid)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      (void)close();
      owner_ = std::exchange(other.owner_, nullptr);
      native_ = std::exchange(other.native_, kInvalid);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { (void)close(); }

  bool is_open() const noexcept { return owner_ != nullptr; }
  Native native() const noexcept { return native_; }

  // CloseHandle. The handle is closed afterwards even when the call reports an error; closing a
  // closed handle does nothing.
  inline base::Result<void, SysError> close();

 private:
  Files* owner_ = nullptr;
  Native native_ = kInvalid;
};

// One entry of a folder listing, with what the listing itself returns (WIN32_FIND_DATAW).
struct FolderEntry {
  std::filesystem::path name;  // the exact name, for joining to the folder
  std::string text_name;       // the name as UTF-8, sequences that are not text replaced by U+FFFD
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;  // meaningful only with kFileAttributeReparsePoint
  FileTime last_write = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // CreateFileW(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW):
  // a new empty file. Fails with ERROR_FILE_EXISTS when anything of that name exists, a file, a
  // folder or a link (dangling or not), and with ERROR_PATH_NOT_FOUND when the folder is missing.
  virtual base::Result<FileHandle, SysError> create_new(const std::filesystem::path& path) = 0;

  // CreateFileW(GENERIC_WRITE, share read/write/delete, OPEN_EXISTING): opens an existing file for
  // writing, neither creating nor truncating it. The position starts at 0.
  virtual base::Result<FileHandle, SysError> open_existing_for_write(
      const std::filesystem::path& path) = 0;

  // SetFilePointerEx(FILE_BEGIN).
  virtual base::Result<void, SysError> set_position(FileHandle& file, std::uint64_t offset) = 0;

  // WriteFile: all of `bytes` at the current position, which moves past them.
  virtual base::Result<void, SysError> write(FileHandle& file, std::string_view bytes) = 0;

  // FlushFileBuffers: the file's data and metadata reach the disk before this returns. This is
  // also the "sync" of the download writers: Windows has one call for both.
  virtual base::Result<void, SysError> flush(FileHandle& file) = 0;

  // GetFileSizeEx.
  virtual base::Result<std::uint64_t, SysError> length(FileHandle& file) = 0;

  // Writes the alternate data stream `stream` of the file ("path:stream" on Windows), creating it
  // or replacing what it held, so that it holds exactly `bytes`.
  virtual base::Result<void, SysError> write_stream(const std::filesystem::path& file,
                                                    std::string_view stream,
                                                    std::string_view bytes) = 0;

  // MoveFileExW(MOVEFILE_REPLACE_EXISTING): renames `from` to `to`, replacing a file at `to`.
  virtual base::Result<void, SysError> replace_rename(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) = 0;

  // DeleteFileW: a file or a link, never a folder.
  virtual base::Result<void, SysError> delete_file(const std::filesystem::path& path) = 0;

  // FindFirstFileExW / FindNextFileW over one folder, without "." and "..". An entry that could not
  // be read is an error in its place; the listing goes on after it.
  virtual base::Result<std::vector<base::Result<FolderEntry, SysError>>, SysError> list_folder(
      const std::filesystem::path& folder) = 0;

  // GetSystemTimePreciseAsFileTime.
  virtual FileTime system_time() = 0;

 protected:
  friend class FileHandle;
  // CloseHandle on a native value that create_new or open_existing_for_write gave out.
  virtual base::Result<void, SysError> close_native(FileHandle::Native native) = 0;
};

inline base::Result<void, SysError> FileHandle::close() {
  if (!owner_) return {};
  Files* owner = std::exchange(owner_, nullptr);
  return owner->close_native(std::exchange(native_, kInvalid));
}

// The files of this system. Lives for the whole process.
Files& system_files();

// A path from UTF-8 text, and a path as UTF-8 text with every sequence that is not text replaced
// by U+FFFD (the form in which paths are answered to the page).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8_lossy(const std::filesystem::path& path);

}  // namespace platform
