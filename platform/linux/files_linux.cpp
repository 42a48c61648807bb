// The files layer on Linux: the closest POSIX call for each Win32 call, errno mapped to the code
// Windows gives for the same case. Alternate streams are user.* extended attributes; a symbolic
// link is listed as a name-surrogate reparse point.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>

#include "base/utf8.h"

namespace platform {
namespace {

// Writeback starts as soon as a window of this many bytes has been written, all of it in one
// submission: the disk gets few large requests, each a costly notification on a virtual machine.
constexpr off_t kWritebackWindow = 4 * 1024 * 1024;

// Each write system call takes at most this much. The page cache sizes its folios by the write,
// and large ones come from the high-order free blocks that a virtual machine's guest hands back
// to its host, which then fault back in a page at a time: 512 KiB writes could take ten times as
// long as the same bytes in 64 KiB writes, and at times 128 KiB writes met it as well.
constexpr std::size_t kWritePiece = 64 * 1024;

SysError last_error() { return SysError{win32_error_from_errno(errno)}; }

int fd_of(const FileHandle& file) { return static_cast<int>(file.native()); }

FileTime file_time_from(const timespec& t) {
  constexpr std::int64_t kEpochSeconds = kFileTimeUnixEpoch / kFileTimeTicksPerSecond;
  constexpr std::int64_t kMaxSeconds =
      std::numeric_limits<FileTime>::max() / kFileTimeTicksPerSecond - kEpochSeconds - 1;
  // Times before 1601 or past the end of the scale have no file time: clamp them to its ends.
  if (t.tv_sec < -kEpochSeconds) return 0;
  if (t.tv_sec > kMaxSeconds) return std::numeric_limits<FileTime>::max();
  return static_cast<FileTime>(t.tv_sec + kEpochSeconds) * kFileTimeTicksPerSecond +
         static_cast<FileTime>(t.tv_nsec / 100);
}

class LinuxFiles final : public Files {
 public:
  base::Result<FileHandle, SysError> create_new(const std::filesystem::path& path) override {
    // O_EXCL fails on any existing name, a dangling link included; O_NOFOLLOW makes sure of it.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      // With O_CREAT a missing entry can only be the folder: Windows says "path not found".
      if (errno == ENOENT) return base::unexpected(SysError{kErrorPathNotFound});
      return base::unexpected(last_error());
    }
    return FileHandle(*this, fd);
  }

  base::Result<FileHandle, SysError> open_existing_for_write(
      const std::filesystem::path& path) override {
    // Never through a link: a link planted in place of our own file must not redirect the writes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::unexpected(last_error());
    return FileHandle(*this, fd);
  }

  base::Result<void, SysError> set_position(FileHandle& file, std::uint64_t offset) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return base::unexpected(SysError{kErrorInvalidParameter});
    }
    if (::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return base::unexpected(last_error());
    }
    return {};
  }

  base::Result<void, SysError> write(FileHandle& file, std::string_view bytes) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    const int fd = fd_of(file);
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return base::unexpected(last_error());
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), std::min(rest.size(), kWritePiece));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::unexpected(last_error());
      }
      if (n == 0) return base::unexpected(SysError{kErrorDiskFull});
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The windows this write completed start on their way to the disk now, without waiting for
    // it, so that the sync that ends a download finds little left to do. Only a hint: a failure
    // changes nothing.
    const off_t end = start + static_cast<off_t>(bytes.size());
    const off_t from = start / kWritebackWindow * kWritebackWindow;
    const off_t to = end / kWritebackWindow * kWritebackWindow;
    if (to > from) (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
    return {};
  }

  base::Result<void, SysError> flush(FileHandle& file) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    while (::fsync(fd_of(file)) != 0) {
      if (errno != EINTR) return base::unexpected(last_error());
    }
    return {};
  }

  base::Result<std::uint64_t, SysError> length(FileHandle& file) override {
    if (!file.is_open()) return base::unexpected(SysError{kErrorInvalidHandle});
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return base::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  base::Result<void, SysError> write_stream(const std::filesystem::path& file,
                                            std::string_view stream,
                                            std::string_view bytes) override {
    // Flags 0: create the attribute or replace its value whole. lsetxattr refuses links, so a
    // link in place of the file is never followed.
    std::string name = "user.";
    name.append(stream);
    if (::lsetxattr(file.c_str(), name.c_str(), bytes.data(), bytes.size(), 0) != 0) {
      return base::unexpected(last_error());
    }
    return {};
  }

  base::Result<void, SysError> replace_rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::unexpected(last_error());
    return {};
  }

  base::Result<void, SysError> delete_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) {
      // DeleteFileW on a folder answers "access denied".
      if (errno == EISDIR) return base::unexpected(SysError{kErrorAccessDenied});
      return base::unexpected(last_error());
    }
    return {};
  }

  base::Result<std::vector<base::Result<FolderEntry, SysError>>, SysError> list_folder(
      const std::filesystem::path& folder) override {
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      if (errno == ENOENT) return base::unexpected(SysError{kErrorPathNotFound});
      return base::unexpected(last_error());
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
      SysError error = last_error();
      ::close(dir_fd);
      return base::unexpected(error);
    }
    std::vector<base::Result<FolderEntry, SysError>> entries;
    for (;;) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        // A failing read ends the listing the way FindNextFileW does, with its error last.
        if (errno != 0) entries.emplace_back(base::unexpected(last_error()));
        break;
      }
      std::string_view raw = d->d_name;
      if (raw == "." || raw == "..") continue;
      struct stat st {};
      if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entries.emplace_back(base::unexpected(last_error()));
        continue;
      }
      FolderEntry entry;
      entry.name = std::filesystem::path(std::string(raw));
      entry.text_name = base::encode_utf8(base::decode_utf8_lossy(raw));
      if (S_ISDIR(st.st_mode)) entry.attributes |= kFileAttributeDirectory;
      if (S_ISLNK(st.st_mode)) {
        entry.attributes |= kFileAttributeReparsePoint;
        entry.reparse_tag = kReparseTagSymlink;
      }
      entry.last_write = file_time_from(st.st_mtim);
      entries.emplace_back(std::move(entry));
    }
    ::closedir(dir);  // closes dir_fd as well
    return entries;
  }

  FileTime system_time() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return file_time_from(now);
  }

 protected:
  base::Result<void, SysError> close_native(FileHandle::Native native) override {
    // Not retried on EINTR: Linux has released the descriptor by then.
    if (::close(static_cast<int>(native)) != 0 && errno != EINTR) {
      return base::unexpected(last_error());
    }
    return {};
  }
};

}  // namespace

Files& system_files() {
  static LinuxFiles files;
  return files;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return base::encode_utf8(base::decode_utf8_lossy(path.native()));
}

}  // namespace platform
