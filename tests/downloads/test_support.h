// Helpers of the suites that work on real files, on Linux and on Windows: a private folder,
// whole files, the zone record, last-write times, links where the system lets a test make them,
// and a way to run a coroutine to its end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/files.h"

namespace downloads_test {

// A folder of its own under the temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A name given as UTF-8 text.
  std::filesystem::path operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
// The file's bytes; absent when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The file's zone record as the files layer stores it: the extended attribute
// user.Zone.Identifier on Linux, the stream "path:Zone.Identifier" on Windows. Absent when there
// is none.
std::optional<std::string> zone_stream(const std::filesystem::path& path);
// Whether files in `folder` can hold a zone record: always on Windows; on Linux where its file
// system keeps user extended attributes (tmpfs may not).
bool keeps_zone_streams(const std::filesystem::path& folder);

// Sets the last write time of a file, folder or link (the link itself, not its target).
void set_last_write(const std::filesystem::path& path, platform::FileTime when);

// The names in a folder as UTF-8, without "." and "..", sorted. (Through the system's own
// listing: under Wine a test leaves names like "f:Zone.Identifier", which std::filesystem takes
// apart as a drive and a path.)
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Makes a symbolic link when this system lets the test make one, and says whether it did. Always
// on Linux (a failure there fails the test); Windows needs a privilege or developer mode, and
// Wine's CreateSymbolicLinkW reports success without making anything.
bool make_link(const std::filesystem::path& link, const std::filesystem::path& target, bool folder);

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
