// A files layer that forwards to another and lets a test act at chosen calls (cancel a download
// while a write or the final rename runs, say) or fail chosen writes.
#pragma once

#include <functional>
#include <optional>

#include "platform/memory/files_forwarding.h"

namespace test {

class HookFiles final : public platform::ForwardingFiles {
 public:
  explicit HookFiles(platform::Files& inner) : ForwardingFiles(inner) {}

  std::function<void()> before_write;
  std::function<void()> before_rename;
  // A write it answers with an error fails with it and writes nothing. Called after before_write,
  // on whichever thread writes.
  std::function<std::optional<platform::SysError>(std::string_view bytes)> write_error;

  base::Result<void, platform::SysError> write(platform::FileHandle& f,
                                               std::string_view bytes) override {
    if (before_write) before_write();
    if (write_error) {
      if (auto e = write_error(bytes)) return base::unexpected(*e);
    }
    return ForwardingFiles::write(f, bytes);
  }
  base::Result<void, platform::SysError> replace_rename(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) override {
    if (before_rename) before_rename();
    return ForwardingFiles::replace_rename(from, to);
  }
};

}  // namespace test
