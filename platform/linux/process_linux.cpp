/*
 * Emulates process tokens as handles in a table that records the access rights each was opened
 * with. token_elevation_type needs a handle opened with the query right and reports full elevation
 * only when the effective user id is 0. module_file_name resolves the executable's path through
 * /proc/self/exe.
 */
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <map>

#include "platform/process.h"

namespace platform {
namespace {

class LinuxProcess final : public Process {
 public:
  base::Result<TokenHandle, Win32Error> open_process_token(uint32_t desired_access) override {
    // A request for no rights is refused.
    if (desired_access == 0) return base::unexpected(kErrorAccessDenied);
    std::lock_guard lock(mutex_);
    TokenHandle h{next_++};
    access_[h.value] = desired_access;
    return h;
  }

  base::Result<uint32_t, Win32Error> token_elevation_type(TokenHandle token) override {
    std::lock_guard lock(mutex_);
    auto it = access_.find(token.value);
    if (it == access_.end()) return base::unexpected(kErrorInvalidHandle);
    if (!(it->second & kTokenQuery)) return base::unexpected(kErrorAccessDenied);
    return ::geteuid() == 0 ? kTokenElevationTypeFull : kTokenElevationTypeDefault;
  }

  void close_handle(TokenHandle token) override {
    std::lock_guard lock(mutex_);
    access_.erase(token.value);
  }

  base::Result<NativePath, Win32Error> module_file_name() override {
    std::string buf(256, '\0');
    for (;;) {
      // readlink writes no terminating NUL and silently truncates to the buffer size.
      ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) return base::unexpected(win32_error_from_errno(errno));
      // Only a result shorter than the buffer is known to be whole. A result that fills the buffer
      // exactly may have been cut.
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);  // possibly cut: try again with more room
    }
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, uint32_t> access_;  // open tokens and their rights
  uint64_t next_ = 1;
};

}  // namespace

std::unique_ptr<Process> make_current_process() { return std::make_unique<LinuxProcess>(); }

}  // namespace platform
