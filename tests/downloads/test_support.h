// Helpers of the downloads suites: a private folder on the real disk, extended attributes,
// write times, and a way to run a coroutine to its end.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace downloads_test {

#ifndef _WIN32
// A folder of its own under the temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelm-downloads-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

#endif  // !_WIN32

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifndef _WIN32
// The zone record as the Linux files layer stores it.
inline std::optional<std::string> zone_stream(const std::filesystem::path& path) {
  char buffer[256];
  ssize_t n = ::lgetxattr(path.c_str(), "user.Zone.Identifier", buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Whether the folder's file system keeps user extended attributes (tmpfs may not).
inline bool supports_user_xattrs(const std::filesystem::path& folder) {
  auto probe = folder / ".xattr-probe";
  write_file(probe, "");
  bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::filesystem::remove(probe);
  return ok;
}

// Sets the last write of a file or link (not its target) to now plus `offset_seconds`.
inline void set_last_write(const std::filesystem::path& path, long offset_seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec += offset_seconds;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}
#endif  // !_WIN32

// Runs the coroutine on a private io_context until it ends and gives its value.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace downloads_test
