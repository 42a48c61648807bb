/*
 * POSIX replace_file works in steps: create the parent folders, write the bytes into a fresh
 * temporary beside the target, fsync and close it, rename it over the target, then fsync the
 * folder. Every failure after the temporary exists removes it and reports the step, the
 * temporary's path and the errno text.
 */
#include "trellis/plugins/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace trellis::plugins {

base::Result<void, std::string> replace_file(const std::filesystem::path& path,
                                             std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return base::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  std::filesystem::path temp = path;
  // The process id plus a process-wide atomic counter keeps concurrent calls apart, as in
  // settings.json.tmp-4211-0. O_EXCL below refuses a name that exists anyway.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto fail = [&](std::string what) {
    std::string text = what + " " + temp.string() + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return base::unexpected(std::move(text));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("cannot create");
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // EINTR retries. A zero-byte write counts as a failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("cannot write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail("cannot flush");
  }
  if (::close(fd) != 0) return fail("cannot close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename");
  // The new name itself reaches the disk with its folder; a failure here loses nothing written.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace trellis::plugins
