/*
 * Test helpers built on POSIX calls: a mkdtemp folder removed with its contents, an environment
 * variable set for a scope and then restored, whole-file writes and reads, repeatable bytes, and a
 * wait for a file that watches its folder with inotify.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace test_support {

TempDir::TempDir() {
  // mkdtemp fills in the six X characters in place, so the pattern must be a writable buffer;
  // path_ takes the name it chose.
  std::string pattern = (std::filesystem::temp_directory_path() / "pelm-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temporary folder fails no test
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Taken before the change so the destructor can restore it; a variable that was unset leaves
  // old_ empty.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers both a failed open and a failed write, since either leaves the stream failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    // Each byte is the top eight bits of a 32-bit linear congruential step; with seed 0 the state
    // becomes 1013904223 and the byte is 60.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  // Watched before the first look, so that a file arriving in between is seen.
  if (::inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "inotify_add_watch");
  }
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) break;
    // Rounded up, so 0.4 ms left waits 1 ms instead of ending the wait at 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    alignas(inotify_event) char events[4096];
    // The loop drains the nonblocking descriptor until read fails; the events only wake the loop,
    // which then looks at the path again.
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  ::close(fd);
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace test_support
