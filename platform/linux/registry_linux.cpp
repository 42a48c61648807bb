/*
 * Keeps the registry hive as JSON in one file. read_hive takes a shared flock on a separate lock
 * file, loads the hive and hands it to the reader. write_hive takes an exclusive lock, loads, lets
 * the writer change the hive and stores it only when the writer reports a change. Storing writes a
 * temporary file, syncs it, renames it over the hive and syncs the folder. Fd closes descriptors
 * on scope exit, which also drops the lock.
 */
#include "platform/linux/registry_linux.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/registry_hive.h"

namespace platform {
namespace {

HResult errno_error(int err) { return hresult_from_win32(win32_error_from_errno(err)); }

// Owns one descriptor and closes it on destruction. -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Swapping hands the old descriptor to `other`, which closes it when it is destroyed.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may accept fewer bytes than asked. An interrupted write is retried.
base::Result<void, HResult> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(errno_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class HiveFileRegistry final : public hive::HiveRegistry {
 public:
  explicit HiveFileRegistry(std::filesystem::path file)
      : file_(std::move(file)), lock_file_(file_.string() + ".lock") {}

 protected:
  base::Result<void, HResult> read_hive(const Reader& reader) override {
    Fd lock;
    if (auto locked = take_lock(LOCK_SH, /*create_folder=*/false, lock); !locked)
      return base::unexpected(locked.error());
    auto hive = load();
    if (!hive) return base::unexpected(hive.error());
    return reader(*hive);
  }

  base::Result<void, HResult> write_hive(const Writer& writer) override {
    Fd lock;
    if (auto locked = take_lock(LOCK_EX, /*create_folder=*/true, lock); !locked)
      return base::unexpected(locked.error());
    auto hive = load();
    if (!hive) return base::unexpected(hive.error());
    auto changed = writer(*hive);
    if (!changed) return base::unexpected(changed.error());
    // A writer that reports no change leaves the file untouched.
    if (!*changed) return {};
    return store(*hive);
  }

 private:
  // Without a folder there is no hive yet: readers then see an empty one and need no lock.
  base::Result<void, HResult> take_lock(int how, bool create_folder, Fd& lock) {
    std::error_code ec;
    if (create_folder) {
      std::filesystem::create_directories(file_.parent_path(), ec);
      if (ec) return base::unexpected(errno_error(ec.value()));
      ::chmod(file_.parent_path().c_str(), 0700);
    } else if (!std::filesystem::is_directory(file_.parent_path(), ec)) {
      return {};
    }
    // The lock lives in its own file because rename replaces the hive file's inode, and a lock
    // held on the old inode would not cover the new one.
    Fd fd(::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return base::unexpected(errno_error(errno));
    while (::flock(fd.get(), how) != 0) {
      if (errno != EINTR) return base::unexpected(errno_error(errno));
    }
    // The temporary Fd receives lock's previous value (-1), so nothing is closed. The lock is then
    // held until `lock` goes out of scope in the caller.
    lock = Fd(fd.release());
    return {};
  }

  base::Result<hive::Hive, HResult> load() {
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      // A missing hive file reads as an empty hive. This also covers readers that took no lock
      // because the folder is absent.
      if (errno == ENOENT) return hive::Hive();
      return base::unexpected(errno_error(errno));
    }
    std::string text;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::unexpected(errno_error(errno));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    // A damaged file is reported, never overwritten: what it still holds may matter.
    auto hive = hive::Hive::from_json(text);
    if (!hive) return base::unexpected(hresult_from_win32(kErrorRegistryCorrupt));
    return std::move(*hive);
  }

  base::Result<void, HResult> store(const hive::Hive& hive) {
    // The temporary name carries the process id and sits in the hive's own folder, so the rename
    // stays within one file system.
    const std::string tmp = file_.string() + ".tmp-" + std::to_string(::getpid());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return base::unexpected(errno_error(errno));
    auto written = write_all(fd.get(), hive.to_json());
    // The data is synced before the rename, so the hive name never points at a file whose contents
    // have not reached the disk.
    if (written && ::fsync(fd.get()) != 0) written = base::unexpected(errno_error(errno));
    if (!written) {
      ::unlink(tmp.c_str());
      return written;
    }
    ::close(fd.release());
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
      HResult e = errno_error(errno);
      ::unlink(tmp.c_str());
      return base::unexpected(e);
    }
    // The rename itself must reach the disk too.
    Fd dir(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened is not treated as an error, since the new file is already in
    // place.
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
  }

  std::filesystem::path file_;
  std::string lock_file_;
};

}  // namespace

std::filesystem::path default_hive_file() {
  std::filesystem::path config;
  // XDG_CONFIG_HOME counts only when it is absolute, and HOME only when it is non-empty. When no
  // home is known, config stays empty and the result is a relative path.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    config = std::filesystem::path(pw->pw_dir) / ".config";
  }
  return config / "winreg" / "HKEY_CURRENT_USER.json";
}

std::unique_ptr<Registry> make_hive_file_registry(std::filesystem::path file) {
  return std::make_unique<HiveFileRegistry>(std::move(file));
}

std::unique_ptr<Registry> make_current_user_registry() {
  return make_hive_file_registry(default_hive_file());
}

}  // namespace platform
